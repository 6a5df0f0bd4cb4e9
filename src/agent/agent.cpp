#include "agent/agent.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "api/audit.h"
#include "base/log.h"

namespace velorand {

Agent::Agent(AgentFlags flags, std::string nodeName, EnvLookup env)
    : flags_(std::move(flags)), nodeName_(std::move(nodeName)), env_(std::move(env)) {}

Agent::~Agent() {
  stop_.request_stop();
  workers_.clear();  // jthread joins
}

void Agent::Start() {
  // Ingest start with -ingest-cmd: comes with the ingest governor.

  const JanitorSettings janitor = janitorSettings(env_);
  const std::stop_token st = stop_.get_token();

  // Workers, each on its own thread, in this order.
  workers_.emplace_back([this, st, janitor] { registry_.StartJanitor(st, janitor.interval, janitor.ttl); });
  // Media server health check (30 s) and path reaper (10 s, 30 s grace): not built yet.
  // Network watchdog for wlan0 and eth0 (60 s): not built yet.
  // Mission recorder (30 s): not built yet.
  // Battery monitor (30 s): not built yet.
  // Discovery engine (announcer and receiver): not built yet.
  {
    APIServerOptions o;
    o.nodeName = nodeName_;
    o.uiPath = flags_.uiPath;
    o.emuMode = flags_.emu;
    o.networkName = effectiveNetworkName(flags_.networkName);
    o.networkPass = effectiveNetworkPass(flags_.networkPass);
    o.httpsPortFlag = flags_.httpsPort;
    if (auto dir = env_("VELORAND_TLS_DIR"); dir && !dir->empty())
      o.certPaths = CertificatePaths{std::filesystem::path(*dir) / "server.crt", std::filesystem::path(*dir) / "server.key"};
    // The WHEP readiness wait needs the media server controller; until it is wired the
    // proxy forwards at once.
    api_ = std::make_unique<APIServer>(registry_, routeRequests_, reroutes_, PathReadyWaiter{}, std::move(o));
    workers_.emplace_back([this, st] { api_->Start(st, flags_.port); });
  }

  // Cloud egress decision: not built yet (needs the signalling client).
  // CoT gossip decision: not built yet (needs the gossip bridge).
  // mDNS/DNS-SD announcement: not built yet.
  // Telemetry simulator in mock or emulation mode: not built yet.
  // Routing worker over routeRequests_ and reroutes_: not built yet.
}

void Agent::Wait() {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop_.get_token(), [] { return false; });
}

int runAgentMain(const std::vector<std::string>& args) {
  // The audit log exists before anything else of the agent.
  (void)globalAudit();

  FlagParse parsed = parseAgentFlags(args);
  if (parsed.outcome != FlagParse::Outcome::Run) {
    ::write(STDERR_FILENO, parsed.message.data(), parsed.message.size());
    return parsed.outcome == FlagParse::Outcome::ExitOk ? 0 : 2;
  }
  setDebugLogging(parsed.flags.debug);
  std::string nodeName = settleNodeName(parsed.flags.name);

  Agent agent(std::move(parsed.flags), std::move(nodeName), processEnv());
  agent.Start();
  agent.Wait();
  return 0;
}

}  // namespace velorand
