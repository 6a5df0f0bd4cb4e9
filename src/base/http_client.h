// A small synchronous HTTP/1.1 client for plain-HTTP peers on the node's own networks (the
// media server's control API, action cameras, the media server's WHEP endpoint). Each request
// runs on its own connection under one whole-request time limit and can be abandoned through a
// stop token. Transport errors read like the other nodes' logs expect:
//   Get "http://127.0.0.1:9997/v3/paths/list": dial tcp 127.0.0.1:9997: connect: connection refused
// Any HTTP answer, whatever its status, is a success of the request.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velorand {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string method = "GET";
  std::string url;  // http://host[:port][/path][?query]
  HTTPHeaders headers;
  std::string body;  // sent with Content-Length when not empty or when the method is POST/PUT
};

struct HTTPResponse {
  int status = 0;
  HTTPHeaders headers;
  std::string body;
  bool bodyTruncated = false;  // the body was longer than the cap; the rest was not read

  // The first header with this name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

struct HTTPClientOptions {
  // Limit for the whole exchange: connect, send, headers and body. None: no limit.
  std::optional<Duration> timeout;
  // Bytes of body kept; reading stops there and the connection is dropped.
  size_t maxBody = 4 << 20;
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions opts = {}) : opts_(opts) {}

  // Safe to call from several threads at once: the client holds only its options.
  Result<HTTPResponse> send(const HTTPRequest& req, std::stop_token st = {}) const;

  Result<HTTPResponse> get(const std::string& url, std::stop_token st = {}) const;
  Result<HTTPResponse> post(const std::string& url, std::string_view contentType, std::string body,
                            std::stop_token st = {}) const;
  Result<HTTPResponse> remove(const std::string& url, std::stop_token st = {}) const;

  const HTTPClientOptions& options() const { return opts_; }

 private:
  HTTPClientOptions opts_;
};

// The parts of an http:// URL a request needs.
struct HTTPURL {
  std::string host;  // without brackets for IPv6 literals
  std::string port;  // "80" when absent
  std::string target;  // path and query, "/" when absent
  std::string hostHeader;  // host[:port] as written
};
Result<HTTPURL> parseHTTPURL(std::string_view url);

}  // namespace velorand
