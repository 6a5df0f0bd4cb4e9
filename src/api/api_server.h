// The node's local API: one set of routes served on a plain HTTP and an HTTPS listener, the
// static dashboard with its single-page fallback, and the WHIP/WHEP proxy to the media server.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "api/certificate.h"
#include "api/http_server.h"
#include "api/media_proxy.h"
#include "api/router.h"
#include "base/channel.h"
#include "media/process_governor.h"
#include "mesh/mesh_watcher.h"
#include "registry/stream_registry.h"
#include "telemetry/battery_data.h"
#include "telemetry/gps_data.h"

namespace velorand {

// Asks the media server whether a path became ready within the limit, polling every interval.
using PathReadyWaiter = std::function<bool(const std::string& id, Duration limit, Duration interval)>;

struct APIServerOptions {
  std::string nodeName;
  std::string uiPath = "/root/ui";
  bool emuMode = false;
  std::string networkName;  // never empty: the caller substitutes "default"
  std::string networkPass;  // never empty: the caller substitutes the default password
  int64_t httpsPortFlag = 0;
  std::string mediaUpstream = "localhost:8889";
  CertificatePaths certPaths;
  HttpServerOptions http;
};

// The shared state the endpoints read and steer; all of it outlives the server.
struct APIServerDeps {
  StreamRegistry& registry;
  MeshWatcher& watcher;
  ProcessGovernor* governor;  // may be absent
  GPSData& gps;
  BatteryData& battery;
  Channel<std::string>& reqChan;      // route requests for the routing worker
  Channel<std::string>& rerouteChan;  // reroute requests for the routing worker
  PathReadyWaiter waitPathReady;      // the WHEP readiness wait; empty: forward at once
};

class APIServer {
 public:
  APIServer(APIServerDeps deps, APIServerOptions opts);

  // Builds the routes, prepares the certificate, starts both listeners on threads of their own
  // and returns when the stop signal fires (the listeners stop with it).
  void Start(std::stop_token st, int64_t httpPort);

  // The handler both listeners use: CORS headers, OPTIONS answered, then the router.
  HttpHandler cors(HttpHandler inner) const;
  // The full handler (cors around the router), for tests that drive it without sockets.
  HttpHandler handler();

  int64_t httpsPort() const;
  std::string nodeName() const;
  void setNodeName(std::string name);

 private:
  void buildRouter();
  void handleUI(ResponseWriter& w, const IncomingRequest& r) const;
  void handleWHEP(ResponseWriter& w, const IncomingRequest& r) const;

  APIServerDeps deps_;
  StreamRegistry& registry_;
  APIServerOptions opts_;
  MediaProxy proxy_;
  std::shared_ptr<Router> router_;

  mutable std::shared_mutex nameMu_;
  std::string nodeName_;
  mutable std::shared_mutex networkMu_;
  std::string networkName_;
  std::string networkPass_;
};

}  // namespace velorand
