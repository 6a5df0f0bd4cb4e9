#include "agent/config.h"

#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/flags.h"
#include "base/gotext.h"
#include "base/strings.h"

#ifndef VELORAND_DEFAULT_NETWORK_PASS
// The #ifndef guards let a build set either default with its own definition, which has to be a
// quoted string literal because it is returned as a std::string.
#define VELORAND_DEFAULT_NETWORK_PASS "velorand-mesh"
#endif
#ifndef VELORAND_DEFAULT_WS_URL
#define VELORAND_DEFAULT_WS_URL "wss://signal.velorand.net/ws"
#endif

namespace velorand {

std::string defaultNetworkPassword() { return VELORAND_DEFAULT_NETWORK_PASS; }
std::string defaultSignallingURL() { return VELORAND_DEFAULT_WS_URL; }

namespace {

void defineFlags(FlagSet& fs, AgentFlags& f) {
  fs.addString("name", &f.name, "", "Node name");
  fs.addString("network-name", &f.networkName, "default", "Global network name");
  fs.addString("network-pass", &f.networkPass, defaultNetworkPassword(), "Global network password");
  fs.addBool("no-mdns", &f.noMDNS, false, "Disable internal mDNS responder");
  fs.addString("mac", &f.mac, "", "Node MAC address");
  fs.addBool("mock", &f.mock, false, "Enable mock mode");
  fs.addBool("emu", &f.emu, false, "Emu mode");
  fs.addBool("mock-streams", &f.mockStreams, false, "Inject fake gopro-hero stream");
  fs.addBool("debug", &f.debug, false, "Enable verbose debug logging");
  fs.addString("batctl", &f.batctl, "batctl", "batctl path");
  fs.addString("arp", &f.arp, "/proc/net/arp", "arp path");
  fs.addString("ui-path", &f.uiPath, "/root/ui", "ui path");
  fs.addInt("udp-port", &f.udpPort, 9998, "udp port");
  fs.addInt("https-port", &f.httpsPort, 0, "https port");
  fs.addString("ingest-cmd", &f.ingestCmd, "", "Command for local video ingest");
  fs.addBool("ingest-auto", &f.ingestAuto, false, "Auto-start the ingest command");
  fs.addString("sim-peers", &f.simPeers, "", "Comma-separated list of peer ports for simulation");
  fs.addInt("port", &f.port, 80, "api port");
  fs.addString("allow-origins", &f.allowOrigins, "",
               "Comma-separated origins (scheme://host[:port]) whose pages may change this node, besides its own "
               "pages and the access point's dashboard (VELORAND_ALLOW_ORIGINS)");
  fs.addBool("no-origin-check", &f.noOriginCheck, false,
             "Let pages of any site change this node (VELORAND_NO_ORIGIN_CHECK=1)");
  fs.addInt("memory-budget-mib", &f.memoryBudgetMiB, static_cast<int64_t>(kDefaultMemoryBudgetMiB),
            "MiB that what remotes send may take in all, 4 to 1024 (VELORAND_MEMORY_BUDGET_MIB)");
  fs.addBool("atak-nodes", &f.atakNodes, false,
             "Send every mesh node with a position to the local ATAK client as a CoT marker "
             "(VELORAND_ATAK_NODES=1)");
}


// The buffer starts zeroed and gethostname gets one byte less than its size, so the text ends in a
// NUL even if a long name is cut.
std::optional<std::string> systemHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace

FlagParse parseAgentFlags(const std::vector<std::string>& args,
                          const std::function<std::optional<std::string>(const char*)>& env) {
  FlagParse out;
  FlagSet fs("velorand");
  defineFlags(fs, out.flags);
  auto r = fs.parse(args);
  if (env) {
    AgentFlags& f = out.flags;
    auto onCommandLine = [&](std::string_view name) { return std::ranges::find(r.given, name) != r.given.end(); };
    if (!onCommandLine("network-pass"))
      if (auto pass = env("VELORAND_NETWORK_PASS"); pass && !pass->empty()) f.networkPass = *pass;
    if (!onCommandLine("allow-origins"))
      if (auto origins = env("VELORAND_ALLOW_ORIGINS"); origins && !origins->empty()) f.allowOrigins = *origins;
    if (!onCommandLine("no-origin-check"))
      if (auto off = env("VELORAND_NO_ORIGIN_CHECK")) f.noOriginCheck = trimSpace(*off) == "1";
    if (!onCommandLine("memory-budget-mib"))
      if (auto mib = env("VELORAND_MEMORY_BUDGET_MIB"))
        if (auto n = parseDecimalInt(trimSpace(*mib))) f.memoryBudgetMiB = *n;
    if (!onCommandLine("atak-nodes"))
      if (auto on = env("VELORAND_ATAK_NODES")) f.atakNodes = trimSpace(*on) == "1";
  }
  switch (r.outcome) {
    case FlagSet::Outcome::Ok:
      break;
    case FlagSet::Outcome::Help:
      out.outcome = FlagParse::Outcome::ExitOk;
      out.message = fs.usage();
      break;
    case FlagSet::Outcome::Error:
      out.outcome = FlagParse::Outcome::ExitUsage;
      out.message = r.error + "\n" + fs.usage();
      break;
  }
  return out;
}

std::string settleNodeName(const std::string& flagName, const NameSources& sources) {
  if (!flagName.empty()) return flagName;
  for (const auto& file : {sources.workdirFile, sources.etcFile}) {
    // A readable file wins even when it holds nothing but blanks.
    if (auto content = readFile(file)) return std::string(trimSpace(*content));
  }
  // A given hostName function replaces the system call altogether: if it returns nothing, the name
  // is empty and gethostname is not tried.
  auto host = sources.hostName ? sources.hostName() : systemHostName();
  return host.value_or("");
}

std::vector<std::string> originList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

JanitorSettings janitorSettings(const EnvLookup& env) {
  JanitorSettings s;
  // An unset variable becomes an empty text, which yields the default just as an unparsable one
  // does: "abc" for the ttl leaves 30 s. A negative value that parses, such as -1s, is passed on
  // as it is.
  s.interval = durationOr(env("VELORAND_JANITOR_INTERVAL").value_or(""), s.interval);
  s.ttl = durationOr(env("VELORAND_JANITOR_TTL").value_or(""), s.ttl);
  return s;
}

// Unlike the other switches here, this one ignores blanks around the value: " 1\n" turns it on,
// while egressPlan reads "1 " for the video egress as off.
bool cotBridgeEnabled(const EnvLookup& env) {
  auto v = env("VELORAND_COT_BRIDGE");
  return v && trimSpace(*v) == "1";
}

EgressPlan egressPlan(const AgentFlags& flags, const EnvLookup& env) {
  EgressPlan p;
  p.video = env("VELORAND_CLOUD_EGRESS").value_or("") == "1";
  p.cot = cotBridgeEnabled(env);
  auto net = env("VELORAND_CLOUD_EGRESS_NETWORK").value_or("");
  // The flag is used as typed, so an empty -network-name stays empty here, whereas the API gets
  // "default" through effectiveNetworkName.
  p.network = net.empty() ? flags.networkName : net;
  auto ws = env("VELORAND_WS_URL").value_or("");
  p.wsURL = ws.empty() ? defaultSignallingURL() : ws;
  // This picks the wording for the log line. The setting itself reaches the probe in agentConfig,
  // which tests the same variable for exactly "1", so the two conditions must change together.
  p.modeText = env("VELORAND_EGRESS_DESIGNATED").value_or("") == "1"
                   ? "DESIGNATED egress: advertises whenever the internet is reachable, gateway or not"
                   : "advertises only while this node is the WAN gateway";
  return p;
}

std::string EgressPlan::logLine() const {
  return "[CloudEgress] backbone: network=" + quote(network) + " ws=" + wsURL +
         " video egress=" + (video ? "true" : "false") + " CoT bridge=" + (cot ? "true" : "false") + " (" +
         modeText + ")";
}

std::optional<std::string> unusedMediaSourceLine(const EnvLookup& env) {
  std::string set;
  for (const char* name : {"VELORAND_EGRESS_WHEP_BASE", "VELORAND_EGRESS_TEST_IVF"}) {
    if (env(name).value_or("").empty()) continue;
    // The joining word goes in front of a name only when one is already there, so two variables
    // read "A and B" and a single one stands alone.
    set += set.empty() ? name : std::string(" and ") + name;
  }
  if (set.empty()) return std::nullopt;
  return "[CloudEgress] " + set + " set, but this agent was built without the media bridge (VELORAND_WEBRTC=OFF): " +
         "cloud viewers get no media";
}

GossipPlan gossipPlan(const EnvLookup& env) {
  GossipPlan g;
  g.enabled = env("VELORAND_COT_LIBP2P").value_or("") == "1";
  if (auto port = env("VELORAND_COT_LIBP2P_PORT")) {
    if (auto n = parseDecimalInt(*port)) g.port = *n;
  }
  if (auto addr = env("VELORAND_COT_ATAK_ADDR")) g.atakAddr = *addr;
  if (auto max = env("VELORAND_COT_LIBP2P_MAX_RPC_BYTES"))
    if (auto n = parseDecimalInt(*max); n && *n >= 1024 && *n <= (1 << 20)) g.maxRPCBytes = static_cast<size_t>(*n);
  return g;
}

namespace {

// Treats a set but empty variable like an unset one. The fallback is taken by value so that it can
// be moved into the result.
std::string nonEmptyOr(const EnvLookup& env, const char* name, std::string fallback) {
  auto v = env(name);
  return v && !v->empty() ? *v : std::move(fallback);
}

bool switchOn(const EnvLookup& env, const char* name) { return env(name).value_or("") == "1"; }

}  // namespace

std::filesystem::path systemNameFile(const EnvLookup& env) {
  return nonEmptyOr(env, "VELORAND_SYSTEM_NAME_FILE", "/etc/velorand_name");
}

AgentConfig agentConfig(AgentFlags flags, const EnvLookup& env, NameSources names) {
  AgentConfig c;
  names.etcFile = systemNameFile(env);
  std::string nodeName = settleNodeName(flags.name, names);
  c.mediaAPIURL = nonEmptyOr(env, "VELORAND_MEDIA_API_URL", "http://127.0.0.1:9997");
  c.simTelemetryFile = env("VELORAND_SIM_TELEMETRY").value_or("");
  c.janitor = janitorSettings(env);
  c.governor.recoveryDelay = recoveryDelayFrom(env("VELORAND_RECOVERY_DELAY"));
  c.recorder.missionDir = env("VELORAND_MISSION_DIR").value_or("");
  c.recorder.tmpDir = env("TMPDIR").value_or("");

  c.watcher.batctlPath = flags.batctl;
  c.watcher.arpPath = flags.arp;
  c.watcher.mock = flags.mock;
  c.discovery.nodeName = nodeName;
  c.discovery.nodeMAC = flags.mac;
  c.discovery.udpPort = static_cast<int>(flags.udpPort);
  c.discovery.simPeers = flags.simPeers;
  c.discovery.mock = flags.mock;
  // Emulation mode keeps the watchdog running; only mock mode idles it.
  c.watchdog.mock = flags.mock;
  c.watchdog.batctl = flags.batctl;
  c.routing.emu = flags.emu;
  c.mdns.nodeName = nodeName;
  c.mdns.noMDNS = flags.noMDNS;
  c.mdns.httpsPort = static_cast<int>(flags.httpsPort);
  c.mdns.apiPort = static_cast<int>(flags.port);
  c.mdns.mock = flags.mock;
  c.mdns.emu = flags.emu;

  APIServerOptions& api = c.api;
  api.nodeName = nodeName;
  api.uiPath = flags.uiPath;
  api.emuMode = flags.emu;
  api.streams.networkName = effectiveNetworkName(flags.networkName);
  api.streams.networkPass = effectiveNetworkPass(flags.networkPass);
  api.streams.defaultNetworkPass = defaultNetworkPassword();
  api.httpsPortFlag = flags.httpsPort;
  api.mediaUpstream = nonEmptyOr(env, "VELORAND_MEDIA_WEBRTC_ADDR", "localhost:8889");
  api.mockMode = flags.mock;
  api.diagnostics.debugMode = flags.debug;
  api.diagnostics.udpPort = flags.udpPort;
  api.diagnostics.simPeers = flags.simPeers;
  api.diagnostics.batctlPath = flags.batctl;
  api.systemNameFile = names.etcFile;
  if (auto dir = env("VELORAND_TLS_DIR"); dir && !dir->empty())
    api.certPaths = CertificatePaths{std::filesystem::path(*dir) / "server.crt", std::filesystem::path(*dir) / "server.key"};
  api.origins.enforce = !flags.noOriginCheck;
  api.origins.allowedOrigins = originList(flags.allowOrigins);
  api.origins.httpPort = flags.port;
  if (auto host = systemHostName(); host && !host->empty()) api.origins.hostNames = {*host};

  c.egress = egressPlan(flags, env);
  c.tuning = loadMeshTuningFromEnv(env);
  CloudEgressOptions& eg = c.egressOptions;
  eg.probe.batctl = flags.batctl;
  eg.probe.forceGateway = switchOn(env, "VELORAND_FORCE_GATEWAY");
  eg.probe.designated = switchOn(env, "VELORAND_EGRESS_DESIGNATED");
  eg.producerKeyPath = env("VELORAND_PRODUCER_KEY").value_or("");
  eg.cot.interfaceName = env("VELORAND_COT_MESH_IF").value_or("");
  c.mediaBridge.whepBase = env("VELORAND_EGRESS_WHEP_BASE").value_or("");
  c.mediaBridge.testIVF = env("VELORAND_EGRESS_TEST_IVF").value_or("");
  c.mediaBridge.turn.disabled = !env("VELORAND_TURN_DISABLE").value_or("").empty();
  c.mediaBridge.turn.host = env("VELORAND_TURN_HOST").value_or("");
  c.mediaBridge.turn.user = env("VELORAND_TURN_USER").value_or("");
  c.mediaBridge.turn.pass = env("VELORAND_TURN_PASS").value_or("");
  c.mediaBridge.debugSignal = switchOn(env, "VELORAND_DEBUG_SIGNAL");
  c.gossip = gossipPlan(env);
  CotBridgeStartOptions& gb = c.gossipBridge;
  gb.defaultNetworkPassword = defaultNetworkPassword();
  gb.maxRPCBytes = c.gossip.maxRPCBytes;
  c.unusedMediaSource = unusedMediaSourceLine(env);

  c.memory = memorySharesOf(static_cast<size_t>(std::clamp<int64_t>(flags.memoryBudgetMiB, 4, 1024)) << 20);
  api.http.maxBodyBytesInFlight = c.memory.httpBodies;
  api.http.maxBodyBytesPerClient = c.memory.httpBodiesPerClient;
  api.http.maxTLSConnections = c.memory.tlsSessions;
  api.http.maxTLSConnectionsPerAddress = c.memory.tlsSessionsPerClient;
  eg.cot.reassembly.maxPendingBytes = c.memory.cotFragments;
  eg.cot.reassembly.maxPendingBytesPerSource = c.memory.cotFragmentsPerSource;
  gb.maxPartialBytes = c.memory.p2pPartial;
  gb.maxPartialBytesPerAddress = c.memory.p2pPartialPerAddress;
  gb.maxBufferedBytes = c.memory.p2pBuffered;
  gb.maxBufferedBytesPerAddress = c.memory.p2pBufferedPerAddress;
  gb.maxQueuedBytesPerConnection = c.memory.p2pQueuedPerConnection;
  gb.sendQueueTotalBytes = c.memory.gossipQueues;
  gb.mcacheBytes = c.memory.gossipCache;

  c.flags = std::move(flags);
  c.nodeName = std::move(nodeName);
  c.api.diagnostics.serviceControl.simulated = c.simulated();
  c.battery.simulated = c.simulated();
  return c;
}

std::string effectiveNetworkName(const std::string& name) { return name.empty() ? "default" : name; }
std::string effectiveNetworkPass(const std::string& pass) {
  return pass.empty() ? defaultNetworkPassword() : pass;
}

}  // namespace velorand
