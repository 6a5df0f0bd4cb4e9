// The node agent as one object: the shared state every worker meets through, the workers'
// threads, and the start sequence that brings them up in their fixed order.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/config.h"
#include "api/api_server.h"
#include "base/channel.h"
#include "registry/stream_registry.h"

namespace velorand {

class Agent {
 public:
  Agent(AgentFlags flags, std::string nodeName, EnvLookup env);
  ~Agent();  // raises the stop signal and joins every worker
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Creates nothing new: starts every worker in order. Returns once all are running.
  void Start();
  // Blocks until the stop signal is raised (nothing in the agent raises it in normal operation).
  void Wait();
  void Stop() { stop_.request_stop(); }

  const std::string& nodeName() const { return nodeName_; }
  StreamRegistry& registry() { return registry_; }

 private:
  AgentFlags flags_;
  std::string nodeName_;
  EnvLookup env_;
  std::stop_source stop_;

  StreamRegistry registry_;
  // Stream ids from the API and the egress preparation hook to the routing worker.
  Channel<std::string> routeRequests_;
  Channel<std::string> reroutes_;

  std::unique_ptr<APIServer> api_;

  std::vector<std::jthread> workers_;
};

// The whole program: flags, node name, start, wait. Returns the process exit status.
int runAgentMain(const std::vector<std::string>& args);

}  // namespace velorand
