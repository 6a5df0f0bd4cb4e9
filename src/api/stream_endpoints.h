// The endpoints the dashboard polls and calls to show the mesh and its streams: the stream
// list, topology, routing requests, manual announcements, ingest presets, node info and rename,
// GPS, the last hour's mesh and battery samples, and the mesh network setting, which only these endpoints read and write and so is kept
// here. Handlers run on the API's listener threads and workers at once: the cached answers, the
// announcement cap and the network setting each have their own lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "api/http_response.h"
#include "api/node_name.h"
#include "api/router.h"
#include "base/channel.h"
#include "base/env.h"
#include "base/netif.h"
#include "base/rare_log.h"
#include "media/process_governor.h"
#include "mesh/mesh_watcher.h"
#include "registry/stream_registry.h"
#include "telemetry/battery_data.h"
#include "telemetry/gps_data.h"
#include "telemetry/mesh_history.h"

namespace velorand {

// The access-point address reported by /api/info: the first non-loopback IPv4 address (with a
// netmask) of br-ahwlan, else of phy1-ap0, else of any interface; empty when there is none.
std::string accessPointAddress(const std::vector<NetInterface>& ifaces);

struct NetworkSetting {
  std::string name;
  std::string pass;
  std::string hash;  // SHA-256 of the name, lower-case hex
};

// Bounds on the stream texts clients hand the announce endpoint, so that what an announcement
// makes the agent keep and log stays small.
inline constexpr size_t kMaxStreamHolderBytes = 256;  // sourceNode: a node name or an address
inline constexpr size_t kMaxStreamMACBytes = 64;      // sourceMAC
// Streams announced through the API that the registry may hold at once, in number and in the
// registry's bytes; past either new ids are refused with 429 (announcements of ids already
// held still refresh them).
inline constexpr size_t kMaxAnnouncedStreams = 1024;
inline constexpr size_t kMaxAnnouncedBytes = 1 << 20;
// The stream list is built at most once per interval whatever the registry does, and old lists
// that slow readers still hold may add up to this much before a new one is built: past it the
// current list is served until they are done with theirs (a slow reader holds one at a time).
inline constexpr Duration kStreamListInterval = std::chrono::seconds(1);
inline constexpr size_t kMaxOldStreamListBytes = 2 << 20;
// The same for the history: up to 64 originators in each of 360 samples make an answer of some
// 600 KB, so it is built at most once a second and what slow readers hold of older ones is
// bounded as for the stream list.
inline constexpr Duration kHistoryAnswerInterval = std::chrono::seconds(1);
inline constexpr size_t kMaxOldHistoryBytes = 2 << 20;

struct StreamEndpointsOptions {
  std::string networkName;  // never empty: the caller substitutes "default"
  std::string networkPass;  // never empty: the caller substitutes the default password
  std::string defaultNetworkPass;  // what an empty password becomes when the network is set
  std::filesystem::path networkConfigFile = "network_config.json";
  // How long a route request waits for the routing worker to take it before the client is
  // told to come back (503): a worker stuck on a slow media server holds no pool for long.
  Duration routeHandOff = std::chrono::seconds(5);
};

// The node's records that the endpoints read and steer; all of them outlive the server.
struct NodeRecords {
  StreamRegistry& registry;
  MeshWatcher& watcher;
  ProcessGovernor* governor;  // may be absent
  GPSData& gps;
  BatteryData& battery;
  Channel<std::string>& reqChan;  // route requests for the routing worker
};

// What the endpoints read and steer; all of it outlives them.
struct StreamEndpointsDeps {
  NodeRecords node;
  NodeName& name;
  const Env& env;  // clock, interfaces (the node's addresses), the network settings' file
  // The stop signal that ends a wait on the routing queue, read when the wait begins.
  std::function<std::stop_token()> stop;
  const MeshHistory* history = nullptr;  // the recent samples; absent: /api/history answers 503
};

class StreamEndpoints {
 public:
  StreamEndpoints(StreamEndpointsDeps deps, StreamEndpointsOptions opts);
  StreamEndpoints(const StreamEndpoints&) = delete;
  StreamEndpoints& operator=(const StreamEndpoints&) = delete;

  // Adds this group's routes; the router must not outlive the endpoints.
  void registerRoutes(Router& router);

  // The mesh network setting as stored through the API (empty values replaced by the defaults;
  // network_config.json rewritten under the lock).
  void setNetwork(std::string name, std::string pass);
  NetworkSetting getNetwork() const;

 private:
  void handleStreams(ResponseWriter& w, const IncomingRequest& r);
  void handleStreamControl(ResponseWriter& w, const IncomingRequest& r);
  void handleTopology(ResponseWriter& w, const IncomingRequest& r);
  void handleRoute(ResponseWriter& w, const IncomingRequest& r);
  void handleInfo(ResponseWriter& w, const IncomingRequest& r);
  void handleGPS(ResponseWriter& w, const IncomingRequest& r);
  void handleHistory(ResponseWriter& w, const IncomingRequest& r);
  void handleAnnounce(ResponseWriter& w, const IncomingRequest& r);
  void handleNetwork(ResponseWriter& w, const IncomingRequest& r);

  StreamEndpointsDeps deps_;
  StreamRegistry& registry_;
  const StreamEndpointsOptions opts_;

  std::mutex networkWriteMu_;  // held across the file write, so readers never wait for flash
  mutable std::shared_mutex networkMu_;
  std::string networkName_;
  std::string networkPass_;

  // Serialises announcements so that counting the announced streams and adding one is one
  // step: the cap cannot be overrun by announcements arriving together.
  std::mutex announceMu_;
  RareLog announceCapLog_;

  // Answers that stay the same between changes, built once and served until then: the access
  // point address (the interface listing is re-read once a second) and the stream list (until
  // the registry changes or the oldest listed stream ages out of the list, at most once per
  // kStreamListInterval).
  std::string accessPointIP() const;
  mutable std::mutex apMu_;
  mutable MonoTime apAt_{};
  mutable std::string apIP_;
  mutable std::mutex streamsMu_;
  mutable std::optional<uint64_t> streamsVersion_;
  mutable MonoTime streamsValidUntil_{};
  mutable MonoTime streamsBuiltAt_{};
  mutable std::shared_ptr<const std::string> streamsJSON_;  // with its newline
  // Lists handed out before the current one, for as long as a reader holds them.
  mutable std::vector<std::weak_ptr<const std::string>> oldStreamLists_;
  size_t oldStreamListBytes() const;  // streamsMu_ held
  mutable std::mutex historyMu_;
  mutable MonoTime historyBuiltAt_{};
  mutable std::shared_ptr<const std::string> historyJSON_;  // with its newline
  mutable std::vector<std::weak_ptr<const std::string>> oldHistories_;
};

}  // namespace velorand
