#include "agent/agent.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/audit.h"
#include "base/files.h"
#include "base/log.h"
#include "base/malloc_tuning.h"
#include "base/periodic.h"
#include "base/threads.h"
#include "telemetry/telemetry_simulator.h"
#ifdef VELORAND_HAVE_WEBRTC
#include "cloud/cloud_media_bridge.h"
#include "webrtc/webrtc_engine.h"
#include <glib.h>
#endif

namespace velorand {

using namespace std::chrono_literals;

namespace {

// A worker's options with the machine it runs on. Options that one worker alone takes are moved
// out of the config rather than copied (nothing reads them there again): a copy of each options
// type would cost the routers' flash for nothing.
template <class Options>
Options on(const Env& env, Options opts) {
  opts.env = &env;
  return opts;
}

}  // namespace

namespace {

// Discovery's beacon records, one per node, beside the stream records.
constexpr std::string_view kBeaconPrefix = "node:";

}  // namespace

Agent::Agent(AgentConfig config, const Env& env)
    : config_(std::move(config)),
      env_(env),
      watcher_(on(env_, std::move(config_.watcher))),
      governor_(stop_.get_token(), on(env_, std::move(config_.governor))),
      mtx_(MediaMTXControllerOptions{.apiURL = config_.mediaAPIURL, .env = &env_}),
      mtxAPI_(MediaMTXControllerOptions{.apiURL = config_.mediaAPIURL, .env = &env_}),
      mtxPrepare_(MediaMTXControllerOptions{.apiURL = config_.mediaAPIURL, .env = &env_}) {}

Agent::~Agent() {
  // Goodbyes go out while the rest of the node is still up.
  if (mdns_) mdns_->shutdown();
  stop_.request_stop();
  workers_.clear();  // each joined once the stop signal reached it
}

void Agent::start() {
  const std::stop_token st = stop_.get_token();

  if (!flags_.ingestCmd.empty()) governor_.startIngest(flags_.ingestCmd);

  const JanitorSettings janitor = config_.janitor;

  // Workers, each on its own thread, in this order.
  startWorker("janitor", [this, st, janitor] { registry_.runJanitor(st, janitor.interval, janitor.ttl); });
  startWorker("media-health", [this, st] { mtx_.runHealthCheck(st, 30s); });
  startWorker("path-reaper", [this, st] { mtx_.runPathReaper(st, 10s, 30s); });
  watchdog_ = std::make_unique<NetworkWatchdog>(std::vector<std::string>{"wlan0", "eth0"}, on(env_, std::move(config_.watchdog)));
  startWorker("watchdog", [this, st] { watchdog_->run(st, 60s); });
  recorder_ = std::make_unique<MissionRecorder>(registry_, gps_, battery_, nodeName_, on(env_, std::move(config_.recorder)));
  startWorker("recorder", [this, st] { recorder_->run(st, 30s); });
  batteryMonitor_ = std::make_unique<BatteryMonitor>(battery_, on(env_, std::move(config_.battery)));
  startWorker("battery", [this, st] { batteryMonitor_->run(st, 30s); });

  DiscoveryOptions discovery = on(env_, std::move(config_.discovery));
  discovery.position = [this] {
    auto d = gps_.getData();
    return GeoPosition{d.lat, d.lon};
  };
  discovery_ = std::make_unique<DiscoveryEngine>(registry_, mtx_, watcher_, std::move(discovery));
  startWorker("discovery", [this, st] { discovery_->run(st); });

  APIServerDeps apiDeps{{registry_, watcher_, &governor_, gps_, battery_, routeRequests_}, reroutes_,
                        [this, st](const std::string& id, Duration limit, Duration poll) {
                          return waitPathReady(mtxAPI_, id, limit, poll, st);
                        }};
  apiDeps.stop = st;
  apiDeps.env = &env_;
  apiDeps.history = &history_;
  api_ = std::make_unique<APIServer>(std::move(apiDeps), std::move(config_.api));
  startWorker("api", [this, st] { api_->run(st, flags_.port); });

#ifndef VELORAND_HAVE_WEBRTC
  // Whether or not the egress is on: a configured source that cannot play is worth one line.
  if (config_.unusedMediaSource) logLine(*config_.unusedMediaSource);
#endif
  // Cloud egress decision.
  if (const EgressPlan& plan = config_.egress; plan.enabled()) {
    logLine(plan.logLine());
    preparer_ = std::make_unique<StreamPreparer>(registry_, nodeName_, routeRequests_, mtxPrepare_);
    CloudEgressOptions egressOpts = on(env_, std::move(config_.egressOptions));
#ifdef VELORAND_HAVE_WEBRTC
    // Cloud viewers get media when the WebRTC stack starts; without it pulls are answered alone.
    if (plan.video) {
      if (auto engine = WebRTCEngine::create()) {
        webrtc_ = *engine;
        egressOpts.media = makeMediaPathInstaller(*engine, config_.mediaBridge, env_, {}, &cloudViewers_);
      } else {
        logf("[CloudEgress] media bridge unavailable: {}", engine.error().text);
      }
    }
#endif
    CloudEgressDeps egress{.registry = registry_,
                           .wsURL = plan.wsURL,
                           .network = plan.network,
                           .password = flags_.networkPass,
                           .tuning = config_.tuning,
                           .prepare = [this, st](const std::string& id) { preparer_->prepareStream(id, st); },
                           .videoEgress = plan.video,
                           .cotBridge = plan.cot};
    startWorker("cloud-egress", [st, egress = std::move(egress), egressOpts] { runCloudEgress(st, egress, egressOpts); });
  }
  // After the egress decision, which sets what counts the cloud viewers.
  startWorker("history", [this, st] { history_.run(st, [this] { return historyReading(); }); });
  // CoT gossip decision.
  if (const GossipPlan& gossip = config_.gossip; gossip.enabled) {
    logf("[CotBridge] enabled: topic={} atak={} port={}",
         cotGossipTopicName(flags_.networkName, flags_.networkPass, defaultNetworkPassword()), gossip.atakAddr,
         gossip.port);
    // Peer discovery stays on with -no-mdns, which silences only the node's own announcement:
    // without it a gossip node would never find its peers.
    auto node = startCotBridge(st,
                               {.port = static_cast<int>(gossip.port),
                                .name = flags_.networkName,
                                .password = flags_.networkPass,
                                .atakAddr = gossip.atakAddr},
                               on(env_, std::move(config_.gossipBridge)));
    if (node)
      cotGossip_ = std::move(*node);
    else
      logf("[CotBridge] failed to start: {}", node.error().text);
  }
  if (flags_.atakNodes) {
    if (auto sink = openUDPCotSink(config_.gossip.atakAddr)) {
      atakSink_ = std::move(*sink);
      atakNodes_ = std::make_unique<NodePositionSender>(
          [this] { return meshNodePositions(); }, [this](std::string_view e) { return atakSink_->send(e); },
          NodePositionSenderOptions{.env = &env_});
      logf("[AtakNodes] mesh node markers to {}", config_.gossip.atakAddr);
      startWorker("atak-nodes", [this, st] { atakNodes_->run(st); });
    } else {
      logf("[AtakNodes] not started: {}", sink.error().text);
    }
  }
  // The announcement takes its options whole (they own its responder); start runs once.
  NodeAnnouncementOptions mdns = std::move(config_.mdns);
  mdns.interfaces = env_.interfaces;
  mdns_ = NodeAnnouncement::announce(std::move(mdns));

  if (config_.simulated())
    startWorker("telemetry-sim", [this, st, file = config_.simTelemetryFile] {
      runTelemetrySimulator(st, gps_, battery_, 1s, file, env_);
    });

  routing_ = std::make_unique<RoutingWorker>(routeRequests_, registry_, watcher_, mtx_, reroutes_,
                                             std::move(config_.routing));
  startWorker("routing", [this, st] { routing_->run(st); });
}

HistoryReading Agent::historyReading() const {
  HistoryReading r;
  if (auto mesh = watcher_.cachedTopology())
    for (auto& n : *mesh) r.links.push_back({std::move(n.macAddress), n.tq});
  if (const BatteryReading b = battery_.getData(); !b.time.isZero()) {
    r.batteryPercent = b.percentage;
    r.batteryVoltage = b.voltage;
  }
  registry_.forEach([&](const Stream& s) {
    if (s.isLocal() && !s.id.starts_with(kBeaconPrefix)) ++r.streams;
  });
  if (cloudViewers_) r.viewers = static_cast<int64_t>(cloudViewers_());
  return r;
}

std::vector<MeshNodePosition> Agent::meshNodePositions() const {
  const std::vector<BatmanNode> links = watcher_.cachedTopology().value_or(std::vector<BatmanNode>{});
  std::vector<MeshNodePosition> out;
  const GPSReading gps = gps_.getData();
  const std::string ownMAC = discovery_ ? discovery_->nodeMAC() : flags_.mac;
  MeshNodePosition self{.key = ownMAC.empty() ? nodeName_ : ownMAC, .name = nodeName_, .lat = gps.lat, .lon = gps.lon};
  if (const BatteryReading b = battery_.getData(); !b.time.isZero()) self.batteryPercent = b.percentage;
  out.push_back(std::move(self));
  registry_.forEach([&](const Stream& s) {
    if (s.isLocal() || !s.id.starts_with(kBeaconPrefix)) return;
    MeshNodePosition n{.key = s.sourceMAC.empty() ? s.sourceNode : s.sourceMAC, .name = s.sourceNode, .lat = s.lat,
                       .lon = s.lon};
    const auto link = std::find_if(links.begin(), links.end(), [&](const BatmanNode& l) {
      return !s.sourceMAC.empty() && l.macAddress == s.sourceMAC;
    });
    if (link != links.end()) {
      n.tq = link->tq;
      n.nextHop = link->nextHop;
    } else if (s.tq > 0) {
      n.tq = s.tq;  // as discovery rated the beacon's sender
    }
    out.push_back(std::move(n));
  });
  return out;
}

void Agent::startWorker(const char* name, std::function<void()> body) {
  auto t = Thread::start(name, [body = std::move(body)](std::stop_token) { body(); });
  if (!t) {
    logf("[AGENT] {} did not start: {}", name, t.error().text);
    return;
  }
  workers_.push_back(std::move(*t));
}

void Agent::wait() { waitForStop(stop_.get_token()); }

namespace {

// Every connection the API accepts takes a descriptor: the soft limit (often 1024) would refuse
// clients long before the API's own bounds do.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

// Settings that the C library and GLib read only as the process starts, before main: when one
// is missing the agent starts itself again, once, with it (a value already set is kept).
// - glibc keeps the stacks of exited threads for reuse, up to 40 MiB of them, each with its
//   thread storage resident: after 200 viewer pipelines' threads came and went, 164 stacks held
//   about 3 MB of an idle agent. 1 MiB keeps four.
// - GLib before 2.76 keeps the small blocks every thread frees (the pipelines' buffers, events,
//   caps, ...) in caches of its own, trimmed only while allocations go on: about 7 MB stayed.
//   With G_SLICE=always-malloc they go back to malloc, which returns them.
void restartWithStartSettings() {
  // Never a second time, whatever the outcome; the mark is not handed on to children.
  if (std::getenv("VELORAND_RESTARTED")) {
    ::unsetenv("VELORAND_RESTARTED");
    return;
  }
  bool missing = false;
#if defined(__GLIBC__)
  const std::string stackCache = "glibc.pthread.stack_cache_size";
  const char* given = std::getenv("GLIBC_TUNABLES");
  std::string tunables = given ? given : "";
  if (tunables.find(stackCache) == std::string::npos) {
    tunables += (tunables.empty() ? "" : ":") + stackCache + "=1048576";
    missing = ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) == 0 || missing;
  }
#endif
#if defined(VELORAND_HAVE_WEBRTC)
#if !GLIB_CHECK_VERSION(2, 76, 0)
  if (!std::getenv("G_SLICE")) missing = ::setenv("G_SLICE", "always-malloc", 1) == 0 || missing;
#endif
#endif
  if (!missing) return;
  const std::string text = readFile("/proc/self/cmdline").value_or(std::string());
  std::vector<std::string> words;
  for (size_t p = 0; p < text.size();) {
    size_t end = text.find('\0', p);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(p, end - p));
    p = end + 1;
  }
  if (words.empty() || ::setenv("VELORAND_RESTARTED", "1", 1) != 0) return;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // By its own path, not /proc/self/exe: the process's name is taken from the path run.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ::execv(ec ? "/proc/self/exe" : self.c_str(), argv.data());
  // Not restarted: the agent runs on without them.
  logf("[AGENT] could not restart with its start-up settings: {}", std::strerror(errno));
}

}  // namespace

int runAgentMain(const std::vector<std::string>& args) {
  restartWithStartSettings();
  // Before any thread starts: two arenas and fixed thresholds, so what viewers' pipelines freed
  // can go back to the system (see malloc_tuning.h).
  (void)limitMallocRetention();
  // Before any thread starts, the libraries' own included: the routers' 32-bit address space
  // holds only ~250 threads at the C library's default stack.
  if (auto r = setDefaultThreadStack(); !r) logf("[AGENT] {}", r.error().text);
  raiseDescriptorLimit();
  // The audit log exists before anything else of the agent.
  (void)globalAudit();

  FlagParse parsed = parseAgentFlags(args, Env::system().vars);
  if (parsed.outcome != FlagParse::Outcome::Run) {
    ::write(STDERR_FILENO, parsed.message.data(), parsed.message.size());
    return parsed.outcome == FlagParse::Outcome::ExitOk ? 0 : 2;
  }
  setDebugLogging(parsed.flags.debug);
  const Env& env = Env::system();
  Agent agent(agentConfig(std::move(parsed.flags), env.vars), env);
  agent.start();
  agent.wait();
  return 0;
}

}  // namespace velorand
