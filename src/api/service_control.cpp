/*
 * Maps a service and action to a fixed argument vector and runs it on a jobs_ thread once
 * opts_.delay has passed. schedule looks up the command, checks how many are pending and spawns a
 * job that waits under two stop signals before it hands argv to run_. The constructor settles once
 * what run_ is, so the job has no simulated case of its own. The destructor joins the jobs while
 * run_ and opts_, which they read through this, still exist.
 */
#include "api/service_control.h"

#include "base/gotext.h"
#include "base/log.h"
#include "base/periodic.h"

namespace velorand {

// Only the node row checks the action: "mediamtx" with "stop" still gives a restart, while "node"
// with "restart" gives nullopt.
std::optional<ServiceCommand> serviceCommandFor(const std::string& service, const std::string& action) {
  if (service == "node" && action == "reboot") return ServiceCommand{"REBOOTING NODE...", {"reboot"}};
  if (service == "mediamtx") return ServiceCommand{"Restarting MediaMTX...", {"/etc/init.d/mediamtx", "restart"}};
  if (service == "velorand") return ServiceCommand{"Restarting Velorand Agent...", {"/etc/init.d/velorand", "restart"}};
  return std::nullopt;
}

CommandRunner simulatedNodeRunner() {
  return [](const std::vector<std::string>& argv, const RunOptions&, RunResult*) -> Result<RunResult> {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    logf("[SERVICE-CONTROL] simulated node: {} not run on this host", quote(line));
    return RunResult{.output = "", .exitCode = 0};
  };
}

ServiceControl::ServiceControl(CommandRunner run, ServiceControlOptions opts)
    : run_(opts.simulated ? simulatedNodeRunner() : run ? std::move(run) : processRunner()),
      opts_(opts),
      jobs_("service-cmd", opts.maxPending) {}

ServiceControl::~ServiceControl() { jobs_.stopAndJoin(); }

namespace {
// Waits d unless either signal fires first; true when the whole wait passed.
bool waitEither(std::stop_token a, std::stop_token b, Duration d) {
  // sleepFor takes one token, so both signals feed a third source. A stop_callback on an already
  // stopped token runs at once, so a late caller does not sleep.
  std::stop_source either;
  std::stop_callback onA(a, [&] { either.request_stop(); });
  std::stop_callback onB(b, [&] { either.request_stop(); });
  return sleepFor(either.get_token(), d);
}
}  // namespace

bool ServiceControl::schedule(const std::string& service, const std::string& action, std::stop_token processStop) {
  auto cmd = serviceCommandFor(service, action);
  if (!cmd) return false;
  // The count can change between this check and spawn, so a refused spawn is handled separately
  // below.
  if (size_t pending = jobs_.running(); pending >= opts_.maxPending) {
    logf("[SERVICE-CONTROL] {} command(s) already pending, dropping {} for {}", pending, action, service);
    return false;
  }
  auto started = jobs_.spawn([this, cmd = std::move(*cmd), processStop](std::stop_token own) {
    if (waitEither(own, processStop, opts_.delay)) {
      logLine(cmd.logLine);
      RunOptions ro;
      // Only the job's own token goes along: processStop ends the wait but is not passed to a
      // command that has started.
      ro.stop = own;
      (void)run_(cmd.argv, ro, nullptr);  // output and status are not reported anywhere
    }
  });
  if (!started) {
    logf("[SERVICE-CONTROL] dropping {} for {}: {}", action, service, started.error().text);
    return false;
  }
  return true;
}

}  // namespace velorand
