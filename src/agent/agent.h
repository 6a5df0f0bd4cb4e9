// The node agent as one object: the shared state every worker meets through, the workers'
// threads, and the start sequence that brings them up in their fixed order.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <functional>
#include <vector>

#include "agent/config.h"
#include "api/api_server.h"
#include "base/channel.h"
#include "base/threads.h"
#include "cloud/cloud_egress_start.h"
#include "cot/node_position_sender.h"
#include "cot_gossip/cot_gossip_bridge.h"
#include "media/mediamtx_controller.h"
#include "media/process_governor.h"
#include "mdns/node_announcement.h"
#include "mesh/discovery_engine.h"
#include "mesh/mesh_watcher.h"
#include "mesh/routing_worker.h"
#include "registry/stream_registry.h"
#include "telemetry/battery_data.h"
#include "telemetry/battery_monitor.h"
#include "telemetry/gps_data.h"
#include "telemetry/mesh_history.h"
#include "telemetry/mission_recorder.h"
#include "telemetry/network_watchdog.h"

namespace velorand {

class WebRTCEngine;

class Agent {
 public:
  // env outlives the agent.
  Agent(AgentConfig config, const Env& env);
  ~Agent();  // raises the stop signal and joins every worker
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts every worker in its fixed order and returns once all are running.
  void start();
  // Blocks until the stop signal is raised (nothing in the agent raises it in normal operation).
  void wait();
  void stop() { stop_.request_stop(); }

 private:
  // Starts a long-lived worker that ends with the agent's stop signal; a failure is logged.
  void startWorker(const char* name, std::function<void()> body);
  // What the history sampler and the ATAK markers read: cached mesh table, battery, GPS and the
  // registry's records, nothing that waits.
  HistoryReading historyReading() const;
  std::vector<MeshNodePosition> meshNodePositions() const;
  AgentConfig config_;
  const AgentFlags& flags_ = config_.flags;
  const std::string& nodeName_ = config_.nodeName;
  const Env& env_;
  std::stop_source stop_;

  // Shared state, created before any worker starts.
  StreamRegistry registry_{*env_.clock, config_.memory.registryRemote};
  MeshWatcher watcher_;
  ProcessGovernor governor_;
  GPSData gps_{*env_.clock};
  BatteryData battery_{*env_.clock};
  MediaMTXController mtx_;     // discovery, health check, reaper, routing
  MediaMTXController mtxAPI_;  // the API's WHEP readiness wait
  MediaMTXController mtxPrepare_;  // the cloud egress's preparation hook
  Channel<std::string> routeRequests_;
  Channel<std::string> reroutes_;
  MeshHistory history_{*env_.clock};
  // The cloud viewers the media bridge serves; set before the history worker starts, then only
  // called. Empty without the media bridge, where there are none.
  std::function<size_t()> cloudViewers_;

  std::unique_ptr<NetworkWatchdog> watchdog_;
  std::unique_ptr<MissionRecorder> recorder_;
  std::unique_ptr<BatteryMonitor> batteryMonitor_;
  std::unique_ptr<DiscoveryEngine> discovery_;
  std::unique_ptr<APIServer> api_;
  std::unique_ptr<RoutingWorker> routing_;
  std::unique_ptr<StreamPreparer> preparer_;
  std::unique_ptr<NodeAnnouncement> mdns_;
  std::optional<CotGossipNode> cotGossip_;
  std::unique_ptr<UDPCotSink> atakSink_;  // the node markers' socket, with -atak-nodes
  std::unique_ptr<NodePositionSender> atakNodes_;
  std::shared_ptr<WebRTCEngine> webrtc_;  // when cloud viewers get media

  std::vector<Thread> workers_;  // last: joined before anything they use goes away
};

// The whole program: flags, node name, start, wait. Returns the process exit status.
int runAgentMain(const std::vector<std::string>& args);

}  // namespace velorand
