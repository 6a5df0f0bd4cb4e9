// The node's local API: one set of routes served on a plain HTTP and an HTTPS listener that
// share one connection budget and one pool of workers, the static dashboard with its
// single-page fallback, and the WHIP/WHEP proxy to the media server. The JSON endpoints are
// groups of their own (streams and the mesh, diagnostics and support, action cameras) that the
// server owns and whose routes it serves; the node's name, which two groups show, is kept here.
// handler() and run() are called from one thread at start-up (run() blocks until the stop
// signal); the handlers they serve, and the accessors, run on any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "api/camera_endpoints.h"
#include "api/camera_finder.h"
#include "api/certificate.h"
#include "api/diagnostics_endpoints.h"
#include "api/http_server.h"
#include "api/media_proxy.h"
#include "api/node_name.h"
#include "api/origin_policy.h"
#include "api/router.h"
#include "api/service_control.h"
#include "api/stream_endpoints.h"
#include "api/support_reports.h"
#include "base/audit.h"
#include "base/env.h"
#include "base/channel.h"
#include "base/rare_log.h"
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
  // Node-wide switches: the server obeys them itself and hands them to the groups that do too
  // (whatever a group's part says of them is replaced).
  std::string uiPath = "/root/ui";
  bool emuMode = false;
  bool mockMode = false;
  int64_t httpsPortFlag = 0;
  std::string mediaUpstream = "localhost:8889";
  CertificatePaths certPaths;
  HTTPServerOptions http;
  // Which pages may change the node (its HTTPS port is taken from the listener's choice below).
  OriginPolicyOptions origins;

  // Files written by rename (relative: the working directory).
  std::filesystem::path nodeNameFile = "node_name.txt";
  std::filesystem::path systemNameFile = "/etc/velorand_name";

  // Each endpoint group's own part.
  StreamEndpointsOptions streams;
  CameraEndpointsOptions cameras;
  DiagnosticsEndpointsOptions diagnostics;
};

// The shared state the endpoints read and steer; all of it outlives the server.
struct APIServerDeps {
  NodeRecords node;
  Channel<std::string>& rerouteChan;  // reroute requests for the routing worker
  PathReadyWaiter waitPathReady;      // the WHEP readiness wait; empty: forward at once
  // The process stop signal, which ends waits on the queues and pending service commands.
  // Without one, run()'s token is taken.
  std::stop_token stop = {};
  // Clock, health probes and service commands, interfaces behind ap_ip, audit log.
  const Env* env = &Env::system();
  const MeshHistory* history = nullptr;  // what /api/history answers; absent: 503
};

class APIServer {
 public:
  APIServer(APIServerDeps deps, APIServerOptions opts);

  // Builds the routes, prepares the certificate, starts both listeners on threads of their own
  // and returns when the stop signal fires (the listeners stop with it).
  void run(std::stop_token st, int64_t httpPort);

  // The handler both listeners use: CORS headers, OPTIONS answered, requests that would change
  // the node on behalf of another site's page refused, then the router. Answers of routes that
  // change state name the allowed page that asked (Vary: Origin) rather than "*".
  HTTPHandler cors(HTTPHandler inner) const;
  // The full handler (cors around the router), for tests that drive it without sockets.
  HTTPHandler handler();

  int64_t httpsPort() const;
  std::string nodeName() const { return nodeName_.get(); }
  // The stream endpoints, for the network setting they keep.
  const StreamEndpoints& streams() const { return streams_; }

 private:
  void buildRouter();
  void handleUI(ResponseWriter& w, const IncomingRequest& r) const;
  void handleWHEP(ResponseWriter& w, const IncomingRequest& r) const;
  const Clock& clock() const { return *deps_.env->clock; }
  std::stop_token stopToken() const;

  APIServerDeps deps_;
  StreamRegistry& registry_;
  APIServerOptions opts_;
  MediaProxy proxy_;
  std::shared_ptr<Router> router_;
  NodeName nodeName_;
  OriginPolicy origins_;
  mutable RareLog refusedLog_;  // refused cross-site requests, logged at most once a minute

  // The dashboard's request lines: at most kRequestLinesPerSecond a second, so that a flood
  // cannot fill the log's pipe and hold the reactor on a write to it. Returns whether this one
  // is logged, and how many were left out before it.
  static constexpr size_t kRequestLinesPerSecond = 20;
  bool requestLineAllowed(size_t& leftOut) const;
  mutable std::mutex requestLogMu_;
  mutable MonoTime requestLogSecond_{};
  mutable size_t requestLines_ = 0;
  mutable size_t requestLinesLeftOut_ = 0;

  // Whether a dashboard path names something on disk, looked up at most once a second.
  bool uiPathPresent(const std::string& mapped) const;
  mutable std::mutex uiMu_;
  mutable std::unordered_map<std::string, std::pair<bool, MonoTime>> uiPresent_;

  // The stop signal the endpoints' waits end with: the process's, or else run()'s.
  mutable std::mutex stopMu_;
  std::stop_token stop_;

  // After everything they are handed: the diagnostics' pending commands end before the rest goes.
  StreamEndpoints streams_;
  CameraEndpoints cameras_;
  DiagnosticsEndpoints diagnostics_;
};

}  // namespace velorand
