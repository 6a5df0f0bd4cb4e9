// Remote restarts of the node and its services. A request names a service and an action; only
// the fixed rows of the table below can ever run anything, so nothing a client sends reaches a
// command line. An accepted command runs a moment later on a thread of its own, so the client
// gets its answer before the node goes down. A simulated node (mock or emulation mode, a node
// of a simulated mesh) runs on someone's computer: there the command is logged when it would
// run, and nothing runs.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/subprocess.h"
#include "base/threads.h"
#include "base/time.h"

namespace velorand {


struct ServiceCommand {
  std::string logLine;
  std::vector<std::string> argv;
};

// The command of the first row that matches (service and action compared exactly), if any.
std::optional<ServiceCommand> serviceCommandFor(const std::string& service, const std::string& action);

struct ServiceControlOptions {
  Duration delay = std::chrono::seconds(1);
  // Commands accepted but not yet finished; more are dropped with a log line. Each command
  // restarts or reboots, so a queue of them has no use, while one thread per request would let
  // a client flood the node with threads.
  size_t maxPending = 4;
  // A node of a demo or a simulation: commands go to a stand-in that runs nothing on the host.
  bool simulated = false;
};

// The stand-in for a simulated node's commands: logs what a router would have run and runs
// nothing.
CommandRunner simulatedNodeRunner();

class ServiceControl {
 public:
  // run: how commands run on a real node (null: as processes); unused on a simulated one.
  ServiceControl(CommandRunner run, ServiceControlOptions opts = {});
  ~ServiceControl();  // stops pending waits and joins their threads
  ServiceControl(const ServiceControl&) = delete;
  ServiceControl& operator=(const ServiceControl&) = delete;

  // Schedules the matching command, if any, to run after the delay. Returns whether a command
  // was scheduled.
  bool schedule(const std::string& service, const std::string& action, std::stop_token processStop);

 private:
  CommandRunner run_;
  ServiceControlOptions opts_;
  ThreadGroup jobs_;  // last: its threads use everything above
};

}  // namespace velorand
