// Reverse proxy from the API's /whip/ and /whep/ routes to the media server's WHIP/WHEP port:
// rewrites /whip/<path> and /whep/<path> to /<path>/whip or /<path>/whep and relays status,
// headers and body both ways (hop-by-hop headers dropped, X-Forwarded-For added).
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "api/http_server.h"

namespace velorand {

// The stream path and kind a proxied request goes to.
struct ProxyTarget {
  std::string streamPath;  // "cam1", "live/gopro"
  std::string kind;        // "whip" or "whep"
  std::string path() const { return "/" + streamPath + "/" + kind; }
};
ProxyTarget proxyTargetFor(std::string_view requestPath);

class MediaProxy {
 public:
  // upstream: "host:port" of the media server's WHIP/WHEP listener. stop gives the signal that
  // ends a relay in progress (read when a request begins); empty: none does.
  explicit MediaProxy(std::string upstream = "localhost:8889", std::function<std::stop_token()> stop = {})
      : upstream_(std::move(upstream)), stop_(std::move(stop)) {}
  // Relays until the upstream answer ends, the client can no longer be written to, or the
  // stop signal fires; in the last two cases the client's connection is cut.
  void serve(ResponseWriter& w, const IncomingRequest& r) const;

 private:
  std::string upstream_;
  std::function<std::stop_token()> stop_;
};

}  // namespace velorand
