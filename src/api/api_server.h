// The node's local API: one set of routes served on a plain HTTP and an HTTPS listener, the
// static dashboard with its single-page fallback, the WHIP/WHEP proxy to the media server, and
// the JSON endpoints for streams, the mesh, diagnostics, support tickets and action cameras.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "api/camera_finder.h"
#include "api/certificate.h"
#include "api/http_server.h"
#include "api/media_proxy.h"
#include "api/router.h"
#include "api/service_control.h"
#include "api/support_reports.h"
#include "base/audit.h"
#include "base/channel.h"
#include "base/netif.h"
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
  std::string uiPath = "/root/ui";
  bool emuMode = false;
  std::string networkName;  // never empty: the caller substitutes "default"
  std::string networkPass;  // never empty: the caller substitutes the default password
  int64_t httpsPortFlag = 0;
  std::string mediaUpstream = "localhost:8889";
  CertificatePaths certPaths;
  HttpServerOptions http;

  // Start-up switches and settings reported or obeyed by the endpoints.
  bool mockMode = false;
  bool debugMode = false;
  int64_t udpPort = 9998;
  std::string simPeers;
  std::string batctlPath = "batctl";
  std::string defaultNetworkPass;  // what an empty password becomes when the network is set

  // Files written by rename and by the network setting (relative: the working directory).
  std::filesystem::path nodeNameFile = "node_name.txt";
  std::filesystem::path systemNameFile = "/etc/velorand_name";
  std::filesystem::path networkConfigFile = "network_config.json";

  CameraOptions cameras;
  ServiceControlOptions serviceControl;
  SupportReportLimits supportReports;
};

// The machine's interfaces; the seam tests replace. Empty: listInterfaces.
using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;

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
  // The process stop signal, which ends waits on the queues and pending service commands.
  // Without one, Start's token is taken.
  std::stop_token stop = {};
  const Clock* clock = nullptr;         // nullptr: systemClock()
  AuditBuffer* audit = nullptr;         // nullptr: the process's audit log
  CommandRunner runCommand = nullptr;   // health probes and service commands; empty: runProcess
  InterfaceLister interfaces = nullptr;  // empty: listInterfaces
};

// The access-point address reported by /api/info: the first non-loopback IPv4 address (with a
// netmask) of br-ahwlan, else of phy1-ap0, else of any interface; empty when there is none.
std::string accessPointAddress(const std::vector<NetInterface>& ifaces);

struct NetworkSetting {
  std::string name;
  std::string pass;
  std::string hash;  // SHA-256 of the name, lower-case hex
};

// Node names a rename accepts: not empty, at most kMaxNodeNameBytes, no control characters and
// no path separators (the name becomes part of file names and of single-line records). Gives
// why a name is refused, or nullopt for a usable one.
inline constexpr size_t kMaxNodeNameBytes = 64;
std::optional<std::string> nodeNameProblem(std::string_view name);

// Bounds on the text clients hand the API, so that what a request makes the agent keep, queue,
// log or pass to the media server stays small.
inline constexpr size_t kMaxStreamIdBytes = 256;
inline constexpr size_t kMaxStreamHolderBytes = 256;  // sourceNode: a node name or an address
inline constexpr size_t kMaxStreamMacBytes = 64;      // sourceMac
inline constexpr size_t kMaxServiceWordBytes = 64;    // service and action of service control
// Streams announced through the API that the registry may hold at once; past it new ids are
// refused with 429 (announcements of ids already held still refresh them).
inline constexpr size_t kMaxAnnouncedStreams = 1024;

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
  // Replaces the name and writes it to both name files (each replaced whole through a
  // temporary file), all under the name's lock: concurrent renames leave the files and the name
  // in memory in agreement, and a power cut never leaves a file empty or mixed. A failed write
  // is ignored; the name in memory changes anyway.
  void setNodeName(std::string name);

  // The mesh network setting as stored through the API (empty values replaced by the defaults;
  // network_config.json rewritten under the lock).
  void SetNetwork(std::string name, std::string pass);
  NetworkSetting GetNetwork() const;

  // Stream and mesh endpoints.
  void handleStreams(ResponseWriter& w, const IncomingRequest& r);
  void handleStreamControl(ResponseWriter& w, const IncomingRequest& r);
  void handleTopology(ResponseWriter& w, const IncomingRequest& r);
  void handleRoute(ResponseWriter& w, const IncomingRequest& r);
  void handleInfo(ResponseWriter& w, const IncomingRequest& r);
  void handleGPS(ResponseWriter& w, const IncomingRequest& r);
  void handleAnnounce(ResponseWriter& w, const IncomingRequest& r);
  void handleNetwork(ResponseWriter& w, const IncomingRequest& r);

  // Diagnostics and support endpoints.
  void handleServiceControl(ResponseWriter& w, const IncomingRequest& r);
  void handleDebugGovernor(ResponseWriter& w, const IncomingRequest& r);
  void handleDebugHealth(ResponseWriter& w, const IncomingRequest& r);
  void handleDebugConfig(ResponseWriter& w, const IncomingRequest& r);
  void handleDebugReroute(ResponseWriter& w, const IncomingRequest& r);
  void handleAudit(ResponseWriter& w, const IncomingRequest& r);
  void handleMetrics(ResponseWriter& w, const IncomingRequest& r);
  void handleMissionList(ResponseWriter& w, const IncomingRequest& r);
  void handleMissionDownload(ResponseWriter& w, const IncomingRequest& r);
  void handleSupportReport(ResponseWriter& w, const IncomingRequest& r);

  // Action camera endpoints.
  void handleActionCameraControl(ResponseWriter& w, const IncomingRequest& r);
  void handleActionCameraStatus(ResponseWriter& w, const IncomingRequest& r);

 private:
  void buildRouter();
  void handleUI(ResponseWriter& w, const IncomingRequest& r) const;
  void handleWHEP(ResponseWriter& w, const IncomingRequest& r) const;
  const Clock& clock() const { return deps_.clock ? *deps_.clock : systemClock(); }
  AuditBuffer& audit() const { return deps_.audit ? *deps_.audit : globalAudit(); }
  std::stop_token stopToken() const;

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

  // Serialises announcements so that counting the announced streams and adding one is one
  // step: the cap cannot be overrun by announcements arriving together.
  std::mutex announceMu_;
  RareLog announceCapLog_;

  // Answers that stay the same between changes, built once and served until then: the access
  // point address (the interface listing is re-read once a second) and the stream list (until
  // the registry changes or the oldest listed stream ages out of the list).
  std::string accessPointIp() const;
  mutable std::mutex apMu_;
  mutable MonoTime apAt_{};
  mutable std::string apIp_;
  // Whether a dashboard path names something on disk, looked up at most once a second.
  bool uiPathPresent(const std::string& mapped) const;
  mutable std::mutex uiMu_;
  mutable std::unordered_map<std::string, std::pair<bool, MonoTime>> uiPresent_;
  mutable std::mutex streamsMu_;
  mutable std::optional<uint64_t> streamsVersion_;
  mutable MonoTime streamsValidUntil_{};
  mutable std::shared_ptr<const std::string> streamsJson_;  // with its newline

  mutable std::mutex stopMu_;
  std::stop_token stop_;
  CommandRunner run_;
  CameraFinder cameras_;
  SupportReportStore reports_;
  ServiceControl serviceControl_;  // last: its pending commands end before the rest goes
};

}  // namespace velorand
