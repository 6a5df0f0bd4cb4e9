/*
 * Checks how command-line arguments, environment variables and name files become the agent's
 * settings. Arguments first go through parseAgentFlags, which settles some values against the
 * environment and reports either flags to run with or a usage error. The flags and an environment
 * then go to agentConfig, which spreads them over the options of each worker, or to a smaller
 * function that settles one feature, such as egressPlan or gossipPlan. envOf builds an environment
 * from a map, so a case sees just the variables it lists. The tests share no state, and the
 * table-driven ones run every row through the same checks.
 */
#include "agent/config.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace velorand {
namespace {

using testing::envOf;

// One dash and two dashes are equal, and a value may be the next argument or follow an equals
// sign. A switch such as -emu needs no value, so the argument after it is read as a new flag.
TEST(AgentFlags, DefaultsAndUsage) {
  auto p = parseAgentFlags({});
  ASSERT_EQ(p.outcome, FlagParse::Outcome::Run);
  EXPECT_EQ(p.flags.networkName, "default");
  EXPECT_EQ(p.flags.networkPass, defaultNetworkPassword());
  EXPECT_EQ(p.flags.batctl, "batctl");
  EXPECT_EQ(p.flags.arp, "/proc/net/arp");
  EXPECT_EQ(p.flags.uiPath, "/root/ui");
  EXPECT_EQ(p.flags.udpPort, 9998);
  EXPECT_EQ(p.flags.httpsPort, 0);
  EXPECT_EQ(p.flags.port, 80);

  auto full = parseAgentFlags({"-emu", "-mock", "-port", "8080", "--https-port=8443", "-network-name=", "-name", "n1",
                               "-mock-streams", "-ingest-auto", "-sim-peers", "9001,9002"});
  ASSERT_EQ(full.outcome, FlagParse::Outcome::Run);
  EXPECT_TRUE(full.flags.emu && full.flags.mock && full.flags.mockStreams && full.flags.ingestAuto);
  EXPECT_EQ(full.flags.port, 8080);
  EXPECT_EQ(full.flags.httpsPort, 8443);
  // An empty value given on purpose is kept: "default" stands in only when the flag is absent.
  // Turning an empty name into a usable one is left to effectiveNetworkName.
  EXPECT_EQ(full.flags.networkName, "");
  EXPECT_EQ(full.flags.simPeers, "9001,9002");

  // The password may come from the environment instead of the command line, which wins.
  auto env = envOf({{"VELORAND_NETWORK_PASS", "from-env"}});
  EXPECT_EQ(parseAgentFlags({}, env).flags.networkPass, "from-env");
  EXPECT_EQ(parseAgentFlags({"-network-pass", "cli"}, env).flags.networkPass, "cli");
  EXPECT_EQ(parseAgentFlags({"--network-pass=cli"}, env).flags.networkPass, "cli");
  // A variable that is present but empty counts as unset here, so an empty password in the
  // environment cannot replace the default.
  EXPECT_EQ(parseAgentFlags({}, envOf({{"VELORAND_NETWORK_PASS", ""}})).flags.networkPass, defaultNetworkPassword());

  auto bad = parseAgentFlags({"-udp-port", "x"});
  EXPECT_EQ(bad.outcome, FlagParse::Outcome::ExitUsage);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // list of flags after the usage heading may change without breaking it.
  EXPECT_EQ(bad.message.rfind("invalid value \"x\" for flag -udp-port: parse error\nUsage of velorand:\n", 0), 0u);
}

// The sources are added from weakest to strongest, so each new one has to beat those already
// there: the host name, then the system-wide file, then the file in the working directory. The
// flag beats them all. Blanks and newlines around a name in a file are dropped, so "  alpha \n"
// gives "alpha".
TEST(NodeName, SourcesInOrder) {
  testing::TempDir dir;
  NameSources src{dir.path() / "node_name.txt", dir.path() / "etc_name", [] { return std::optional<std::string>("host1"); }};
  EXPECT_EQ(settleNodeName("flagged", src), "flagged");
  EXPECT_EQ(settleNodeName("", src), "host1");
  dir.write("etc_name", "  etcname\n");
  EXPECT_EQ(settleNodeName("", src), "etcname");
  dir.write("node_name.txt", "  alpha \n");
  EXPECT_EQ(settleNodeName("", src), "alpha");
  dir.write("node_name.txt", "");  // a readable empty file still wins
  EXPECT_EQ(settleNodeName("", src), "");
  // With both files gone and no host name to be had, the result is an empty name and not an error,
  // so callers must be ready for one.
  src.hostName = [] { return std::optional<std::string>(); };
  std::filesystem::remove(dir.path() / "node_name.txt");
  std::filesystem::remove(dir.path() / "etc_name");
  EXPECT_EQ(settleNodeName("", src), "");
}

// The two durations are settled independently: a value that cannot be parsed falls back to its own
// default and leaves the other alone. A negative duration does parse, so it is passed on as it is.
TEST(StartupEnv, JanitorDurations) {
  using namespace std::chrono_literals;
  struct Case {
    std::map<std::string, std::string> env;
    Duration interval, ttl;
  } cases[] = {
      {{}, 10s, 30s},
      {{{"VELORAND_JANITOR_TTL", "abc"}}, 10s, 30s},
      {{{"VELORAND_JANITOR_TTL", "2m"}, {"VELORAND_JANITOR_INTERVAL", "500ms"}}, 500ms, 2min},
      {{{"VELORAND_JANITOR_INTERVAL", "-1s"}}, -1s, 30s},  // the janitor itself falls back to 10 s
  };
  for (const auto& c : cases) {
    // The expected values use mixed units, which chrono converts before comparing, so 2min matches
    // a TTL held in any finer unit.
    auto j = janitorSettings(envOf(c.env));
    EXPECT_EQ(j.interval, c.interval);
    EXPECT_EQ(j.ttl, c.ttl);
  }
}

// The two switches treat blanks differently. The video switch must be exactly "1", so "1 " leaves
// it off, while the CoT switch is trimmed first, so " 1" turns it on.
TEST(StartupEnv, EgressPlanSwitchesAndNames) {
  AgentFlags flags;
  flags.networkName = "";
  auto p = egressPlan(flags, envOf({{"VELORAND_CLOUD_EGRESS", "1 "}, {"VELORAND_COT_BRIDGE", " 1"}}));
  EXPECT_FALSE(p.video);
  EXPECT_TRUE(p.cot);
  EXPECT_EQ(p.network, "");  // the egress takes an empty name unchanged
  // The plan keeps the empty name, and only this function turns it into "default". Code that needs
  // the name actually in use has to call it.
  EXPECT_EQ(effectiveNetworkName(flags.networkName), "default");
  EXPECT_EQ(p.wsURL, defaultSignallingURL());
  EXPECT_EQ(p.logLine(),
            "[CloudEgress] backbone: network=\"\" ws=" + defaultSignallingURL() +
                " video egress=false CoT bridge=true (advertises only while this node is the WAN gateway)");

  // The egress network variable beats the flag, so "ops" does not appear in the plan. Its embedded
  // quote must come out escaped in the log line, or the end of the name could not be told from the
  // text after it.
  flags.networkName = "ops";
  auto d = egressPlan(flags, envOf({{"VELORAND_CLOUD_EGRESS", "1"}, {"VELORAND_EGRESS_DESIGNATED", "1"},
                                    {"VELORAND_CLOUD_EGRESS_NETWORK", "cloud\"net"}, {"VELORAND_WS_URL", "ws://127.0.0.1:1/ws"}}));
  EXPECT_TRUE(d.video);
  EXPECT_FALSE(d.cot);
  EXPECT_EQ(d.logLine(),
            "[CloudEgress] backbone: network=\"cloud\\\"net\" ws=ws://127.0.0.1:1/ws video egress=true CoT bridge=false "
            "(DESIGNATED egress: advertises whenever the internet is reachable, gateway or not)");
  // Without either switch the plan is off, even though the flags still carry a network name.
  EXPECT_FALSE(egressPlan(flags, envOf({})).enabled());
}

TEST(StartupEnv, CotBridgeSwitchIsExactlyOneAfterTrimming) {
  // An absent variable and an empty one are separate rows, because the lookup can tell them apart
  // although both must read as off. "11" guards against a test that looks only at the first
  // character.
  const std::pair<std::optional<std::string>, bool> switches[] = {
      {"1", true}, {" 1\n", true}, {"true", false}, {"", false}, {"11", false}, {std::nullopt, false}};
  for (const auto& [val, want] : switches) {
    std::map<std::string, std::string> vars;
    // A row without a value leaves the map empty, so the variable is truly unset and not set to an
    // empty string.
    if (val) vars["VELORAND_COT_BRIDGE"] = *val;
    EXPECT_EQ(cotBridgeEnabled(envOf(vars)), want) << val.value_or("<unset>");
  }
}

// The line names each media variable that has a non-empty value, joined by "and" when both have
// one. No line comes back when neither does, so an empty variable causes no warning.
TEST(StartupEnv, MediaSourceUnusedWithoutTheBridge) {
  const std::string tail = " set, but this agent was built without the media bridge (VELORAND_WEBRTC=OFF): "
                           "cloud viewers get no media";
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{{"VELORAND_EGRESS_WHEP_BASE", ""}, {"VELORAND_EGRESS_TEST_IVF", ""}}, std::nullopt},
      {{{"VELORAND_EGRESS_WHEP_BASE", "http://127.0.0.1:8889"}}, "[CloudEgress] VELORAND_EGRESS_WHEP_BASE" + tail},
      {{{"VELORAND_EGRESS_TEST_IVF", "/tmp/a.ivf"}}, "[CloudEgress] VELORAND_EGRESS_TEST_IVF" + tail},
      {{{"VELORAND_EGRESS_WHEP_BASE", "http://x"}, {"VELORAND_EGRESS_TEST_IVF", "/tmp/a.ivf"}},
       "[CloudEgress] VELORAND_EGRESS_WHEP_BASE and VELORAND_EGRESS_TEST_IVF" + tail},
      {{{"VELORAND_EGRESS_WHEP_BASE", ""}, {"VELORAND_EGRESS_TEST_IVF", "/tmp/a.ivf"}},
       "[CloudEgress] VELORAND_EGRESS_TEST_IVF" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(unusedMediaSourceLine(envOf(c.env)), c.want);
}

// Values from 1024 to 1048576 bytes are accepted, both ends included. Anything outside goes back
// to the default of 64 KiB and is not moved to the nearest limit: 1023 gives 65536, not 1024. A
// suffix as in "64k" makes the whole value invalid.
TEST(StartupEnv, GossipRPCLimit) {
  struct Case {
    const char* value;  // nullptr: unset
    size_t want;
  } cases[] = {{nullptr, 64 << 10}, {"131072", 128 << 10}, {"1024", 1024},   {"1048576", 1 << 20},
               {"1023", 64 << 10},  {"1048577", 64 << 10}, {"64k", 64 << 10}, {"", 64 << 10}};
  for (const auto& c : cases) {
    // A null pointer selects an environment without the variable, which keeps the unset case apart
    // from the empty string in the last row.
    auto g = c.value ? gossipPlan(envOf({{"VELORAND_COT_LIBP2P_MAX_RPC_BYTES", c.value}})) : gossipPlan(envOf({}));
    EXPECT_EQ(g.maxRPCBytes, c.want) << (c.value ? c.value : "unset");
  }
}

// This switch is compared without trimming, so "1 " leaves the bridge off. A port that is not a
// number falls back to 4243 and does not disable the bridge.
TEST(StartupEnv, GossipPlan) {
  EXPECT_FALSE(gossipPlan(envOf({{"VELORAND_COT_LIBP2P", "1 "}})).enabled);
  auto g = gossipPlan(envOf({{"VELORAND_COT_LIBP2P", "1"}, {"VELORAND_COT_LIBP2P_PORT", "abc"}}));
  EXPECT_TRUE(g.enabled);
  EXPECT_EQ(g.port, 4243);
  EXPECT_EQ(g.atakAddr, "127.0.0.1:4242");
  // The port is read whether or not the switch is on, so a disabled plan still shows its settings.
  EXPECT_EQ(gossipPlan(envOf({{"VELORAND_COT_LIBP2P_PORT", "5000"}, {"VELORAND_COT_ATAK_ADDR", "10.0.0.9:1"}})).port, 5000);
}


// The same flags are used with an empty environment and then with a full one, so a difference
// between the two results comes from the variables alone.
TEST(AgentConfig, OnePassOverTheEnvironment) {
  AgentFlags flags;
  // A name given by flag outranks the name files and the host name, so the result does not depend
  // on the machine the test runs on.
  flags.name = "n1";
  flags.batctl = "/usr/sbin/batctl";
  flags.networkName = "mesh";
  const AgentConfig unset = agentConfig(flags, testing::envOf({}));
  EXPECT_EQ(unset.mediaAPIURL, "http://127.0.0.1:9997");
  EXPECT_EQ(unset.api.mediaUpstream, "localhost:8889");
  EXPECT_EQ(unset.api.systemNameFile, "/etc/velorand_name");
  EXPECT_EQ(unset.api.certPaths.cert, "/tmp/server.crt");
  EXPECT_EQ(unset.governor.recoveryDelay, std::chrono::seconds(5));
  EXPECT_FALSE(unset.egressOptions.probe.forceGateway);
  EXPECT_FALSE(unset.egressOptions.probe.designated);
  // The batctl path has to reach the egress probe as well as the mesh workers, or the probe would
  // run a different program from the one the flag names.
  EXPECT_EQ(unset.egressOptions.probe.batctl, "/usr/sbin/batctl");
  EXPECT_EQ(unset.egressOptions.producerKeyPath, "");  // the key beside the executable
  EXPECT_EQ(unset.egressOptions.cot.interfaceName, "");
  EXPECT_EQ(unset.api.nodeName, "n1");
  EXPECT_EQ(unset.api.streams.networkName, "mesh");
  EXPECT_FALSE(unset.simulated());
  EXPECT_FALSE(unset.mediaBridge.turn.disabled);
  EXPECT_FALSE(unset.mediaBridge.debugSignal);

  const AgentConfig set = agentConfig(flags,
                                      testing::envOf({{"VELORAND_MEDIA_API_URL", "http://10.0.0.1:1"},
                                                      {"VELORAND_MEDIA_WEBRTC_ADDR", "10.0.0.1:2"},
                                                      {"VELORAND_SYSTEM_NAME_FILE", "/tmp/name"},
                                                      {"VELORAND_TLS_DIR", "/tls"},
                                                      {"VELORAND_RECOVERY_DELAY", "250ms"},
                                                      {"VELORAND_MISSION_DIR", "/data/m"},
                                                      {"TMPDIR", "/var/tmp"},
                                                      {"VELORAND_FORCE_GATEWAY", "1"},
                                                      {"VELORAND_EGRESS_DESIGNATED", "yes"},  // only "1" counts
                                                      {"VELORAND_PRODUCER_KEY", "/etc/velorand/key.seed"},
                                                      {"VELORAND_COT_MESH_IF", "br-lan"},
                                                      {"VELORAND_SIM_TELEMETRY", "/tmp/t.json"},
                                                      {"VELORAND_TURN_DISABLE", "yes"},  // any value
                                                      {"VELORAND_TURN_USER", "tu"},
                                                      {"VELORAND_EGRESS_WHEP_BASE", "http://127.0.0.1:8889"},
                                                      {"VELORAND_DEBUG_SIGNAL", "1"}}));
  EXPECT_EQ(set.mediaAPIURL, "http://10.0.0.1:1");
  EXPECT_EQ(set.api.mediaUpstream, "10.0.0.1:2");
  EXPECT_EQ(set.api.systemNameFile, "/tmp/name");
  // One directory variable yields both paths: the fixed names server.crt and server.key are
  // appended to it, so the pair moves together.
  EXPECT_EQ(set.api.certPaths.cert, "/tls/server.crt");
  EXPECT_EQ(set.api.certPaths.key, "/tls/server.key");
  EXPECT_EQ(set.governor.recoveryDelay, std::chrono::milliseconds(250));
  EXPECT_EQ(set.recorder.missionDir, "/data/m");
  EXPECT_EQ(set.recorder.tmpDir, "/var/tmp");
  EXPECT_TRUE(set.egressOptions.probe.forceGateway);
  // The full environment already holds "1" for this variable, so the rejected spelling needs a
  // configuration of its own.
  EXPECT_FALSE(agentConfig(flags, testing::envOf({{"VELORAND_FORCE_GATEWAY", "yes"}}))
                   .egressOptions.probe.forceGateway)
      << "only exactly \"1\" forces the gateway";
  EXPECT_FALSE(set.egressOptions.probe.designated);
  EXPECT_EQ(set.egressOptions.producerKeyPath, "/etc/velorand/key.seed");
  EXPECT_EQ(set.egressOptions.cot.interfaceName, "br-lan");
  // Neither -mock nor -emu is set in these flags, so the telemetry variable alone makes the node
  // count as simulated.
  EXPECT_TRUE(set.simulated());
  EXPECT_TRUE(set.mediaBridge.turn.disabled);
  EXPECT_EQ(set.mediaBridge.turn.user, "tu");
  EXPECT_EQ(set.mediaBridge.whepBase, "http://127.0.0.1:8889");
  EXPECT_TRUE(set.mediaBridge.debugSignal);
}

// One setting sizes every buffer remotes fill; out-of-range budgets are held to 4..1024 MiB.
TEST(AgentConfig, MemoryBudgetSizesWhatRemotesCanFill) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // The budget after the limits are applied, not the one asked for: a request for 1 expects 4,
    // and 100000 expects 1024. Text that is not a number gives the default instead of a limit.
    size_t mib;  // what the shares come from
  } cases[] = {
      {{}, {}, kDefaultMemoryBudgetMiB},
      {{"-memory-budget-mib", "12"}, {}, 12},
      {{}, {{"VELORAND_MEMORY_BUDGET_MIB", " 48 "}}, 48},
      {{"-memory-budget-mib=16"}, {{"VELORAND_MEMORY_BUDGET_MIB", "48"}}, 16},  // the command line wins
      {{}, {{"VELORAND_MEMORY_BUDGET_MIB", "lots"}}, kDefaultMemoryBudgetMiB},
      {{"-memory-budget-mib", "1"}, {}, 4},
      {{"-memory-budget-mib", "100000"}, {}, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mib);
    auto p = parseAgentFlags(c.args, envOf(c.env));
    // ASSERT leaves the test at once, since the flags of a failed parse would make the checks
    // below meaningless. The rows after it are then not run.
    ASSERT_EQ(p.outcome, FlagParse::Outcome::Run) << p.message;
    p.flags.name = "n1";
    // The environment went to parseAgentFlags alone, and agentConfig gets an empty one. The chosen
    // budget must therefore travel inside the flags, or the rows that set it by variable would see
    // the default.
    const AgentConfig config = agentConfig(p.flags, envOf({}));
    // Shifting by 20 turns MiB into bytes. For 12 MiB one 48th is 262144 bytes, so request bodies
    // get eight of these, 2 MiB, with 512 KiB for each client, and TLS gets 24 sessions. At 4 MiB
    // three 48ths come to 262143 bytes, one short of the 256 KiB floor, so the CoT fragments get
    // the floor.
    const MemoryShares want = memorySharesOf(c.mib << 20);
    EXPECT_EQ(config.memory.total(), want.total());
    EXPECT_EQ(config.api.http.maxBodyBytesInFlight, want.httpBodies);
    EXPECT_EQ(config.api.http.maxBodyBytesPerClient, want.httpBodiesPerClient);
    EXPECT_EQ(config.api.http.maxTLSConnections, want.tlsSessions);
    EXPECT_EQ(config.egressOptions.cot.reassembly.maxPendingBytes, want.cotFragments);
    EXPECT_EQ(config.gossipBridge.maxPartialBytes, want.p2pPartial);
    EXPECT_EQ(config.gossipBridge.maxBufferedBytesPerAddress, want.p2pBufferedPerAddress);
    EXPECT_EQ(config.gossipBridge.maxQueuedBytesPerConnection, want.p2pQueuedPerConnection);
    EXPECT_EQ(config.gossipBridge.sendQueueTotalBytes, want.gossipQueues);
    EXPECT_EQ(config.gossipBridge.mcacheBytes, want.gossipCache);
  }
}

// The arguments as one line, for the trace of a table case.
std::string commandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += a + " ";
  return line;
}

// Origins may be separated by commas, blanks or both; empty entries are dropped and the order is
// kept. An allow list never switches the check off: only the separate switch does.
TEST(AgentConfig, WhichPagesMayChangeTheNode) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool enforce;
    std::vector<std::string> origins;
  } cases[] = {
      {{}, {}, true, {}},
      {{"-allow-origins", "https://ops.example:9443, http://10.1.1.1"}, {}, true,
       {"https://ops.example:9443", "http://10.1.1.1"}},
      {{}, {{"VELORAND_ALLOW_ORIGINS", "http://a.example http://b.example,,"}}, true,
       {"http://a.example", "http://b.example"}},
      // The command line wins over the environment, even when it says nothing.
      {{"--allow-origins=http://cli.example"}, {{"VELORAND_ALLOW_ORIGINS", "http://env.example"}}, true,
       {"http://cli.example"}},
      {{"-allow-origins="}, {{"VELORAND_ALLOW_ORIGINS", "http://env.example"}}, true, {}},
      {{"-no-origin-check"}, {}, false, {}},
      {{}, {{"VELORAND_NO_ORIGIN_CHECK", "1"}}, false, {}},
      {{}, {{"VELORAND_NO_ORIGIN_CHECK", "yes"}}, true, {}},  // only "1" switches it off
      {{"-no-origin-check=false"}, {{"VELORAND_NO_ORIGIN_CHECK", "1"}}, true, {}},
      // A flag's value is not a flag.
      {{"-name", "-no-origin-check"}, {{"VELORAND_NO_ORIGIN_CHECK", "1"}}, false, {}},
  };
  // In the last row -name takes "-no-origin-check" as its value, so the command line has not set
  // the switch and the variable still counts. Code that merely searched the arguments for the
  // flag's text would ignore the variable and leave the check on.
  for (const auto& c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    auto p = parseAgentFlags(c.args, envOf(c.env));
    ASSERT_EQ(p.outcome, FlagParse::Outcome::Run) << p.message;
    // A port other than the default of 80 shows that the origin check learns the port from the
    // flags.
    p.flags.port = 8080;
    // This also replaces the odd name taken from the last row, and keeps name files and the host
    // name out of the test.
    p.flags.name = "n1";
    const AgentConfig config = agentConfig(p.flags, envOf({}));
    EXPECT_EQ(config.api.origins.enforce, c.enforce);
    EXPECT_EQ(config.api.origins.allowedOrigins, c.origins);
    EXPECT_EQ(config.api.origins.httpPort, 8080);
  }
}

// Off unless switched on; the command line wins over the environment.
TEST(AgentFlags, AtakNodesSwitch) {
  // A switch given as false must still beat a variable set to "1", so the parser has to tell "not
  // given" from "given as false". The variable is trimmed before it is compared with "1".
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool on;
  } cases[] = {
      {{}, {}, false},
      {{"-atak-nodes"}, {}, true},
      {{}, {{"VELORAND_ATAK_NODES", " 1\n"}}, true},
      {{}, {{"VELORAND_ATAK_NODES", "true"}}, false},  // only "1" switches it on
      {{}, {{"VELORAND_ATAK_NODES", "0"}}, false},
      {{"-atak-nodes=false"}, {{"VELORAND_ATAK_NODES", "1"}}, false},
      {{"--atak-nodes=true"}, {{"VELORAND_ATAK_NODES", "0"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    auto p = parseAgentFlags(c.args, envOf(c.env));
    ASSERT_EQ(p.outcome, FlagParse::Outcome::Run) << p.message;
    EXPECT_EQ(p.flags.atakNodes, c.on);
  }
}

// Where each flag of the workers' options lands: the mesh watcher, discovery, the watchdog, the
// routing worker and the mDNS announcement.
TEST(AgentConfig, WorkerFlagsLandInTheirOptions) {
  // The initial values match the defaults of the flags, so a row lists only what its arguments
  // change. Designated initialisers must follow the order of declaration, so moving a field here
  // means reordering the rows that name it.
  struct Want {
    std::string batctl = "batctl", arp = "/proc/net/arp", mac;
    int udpPort = 9998;
    std::string simPeers;
    bool mock = false, emu = false, noMDNS = false;
    int httpsPort = 0, apiPort = 80;
  };
  struct Case {
    std::vector<std::string> args;
    Want want;
  } cases[] = {
      {{}, {}},
      {{"-mock"}, {.mock = true}},
      {{"-emu"}, {.emu = true}},
      {{"-batctl", "/opt/batctl", "-arp", "/tmp/arp"}, {.batctl = "/opt/batctl", .arp = "/tmp/arp"}},
      {{"-mac", "aa:bb:cc:dd:ee:ff", "-udp-port", "7000", "-sim-peers", "9001,9002"},
       {.mac = "aa:bb:cc:dd:ee:ff", .udpPort = 7000, .simPeers = "9001,9002"}},
      {{"-no-mdns", "-https-port", "8443", "-port", "8080"}, {.noMDNS = true, .httpsPort = 8443, .apiPort = 8080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    auto p = parseAgentFlags(c.args);
    ASSERT_EQ(p.outcome, FlagParse::Outcome::Run) << p.message;
    p.flags.name = "n1";
    const AgentConfig config = agentConfig(p.flags, envOf({}));
    const Want& w = c.want;
    // Several workers take the same flag, so each copy is checked: -mock, for one, must reach the
    // watcher, discovery, the watchdog and the mDNS announcement. A new worker that needs the flag
    // deserves its own line here.
    EXPECT_EQ(config.watcher.batctlPath, w.batctl);
    EXPECT_EQ(config.watcher.arpPath, w.arp);
    EXPECT_EQ(config.watcher.mock, w.mock);
    EXPECT_EQ(config.discovery.nodeName, "n1");
    EXPECT_EQ(config.discovery.nodeMAC, w.mac);
    EXPECT_EQ(config.discovery.udpPort, w.udpPort);
    EXPECT_EQ(config.discovery.simPeers, w.simPeers);
    EXPECT_EQ(config.discovery.mock, w.mock);
    // Emulation mode keeps the watchdog running; only mock mode idles it.
    EXPECT_EQ(config.watchdog.mock, w.mock);
    EXPECT_EQ(config.watchdog.batctl, w.batctl);
    EXPECT_EQ(config.routing.emu, w.emu);
    EXPECT_EQ(config.mdns.nodeName, "n1");
    EXPECT_EQ(config.mdns.noMDNS, w.noMDNS);
    EXPECT_EQ(config.mdns.httpsPort, w.httpsPort);
    EXPECT_EQ(config.mdns.apiPort, w.apiPort);
    EXPECT_EQ(config.mdns.mock, w.mock);
    EXPECT_EQ(config.mdns.emu, w.emu);
  }
}

// The name file the environment names is the one the node name is read from and the one a
// rename writes; the -name flag still wins.
TEST(AgentConfig, SystemNameFileIsReadAndWrittenAlike) {
  testing::TempDir dir;
  const auto file = dir.path() / "velorand_name";
  { std::ofstream(file) << " from-file\n"; }
  // The working-directory file does not exist, so it cannot win, and the host name ranks below the
  // system file. Reading "from-file" therefore proves that the file named by the variable was
  // used.
  const NameSources names{.workdirFile = dir.path() / "absent", .hostName = [] { return std::optional<std::string>("host1"); }};
  const auto env = envOf({{"VELORAND_SYSTEM_NAME_FILE", file.string()}});

  // The system file is left out of the name sources on purpose: agentConfig has to take it from
  // the environment, both for reading the name and for the path handed to the API.
  const AgentConfig config = agentConfig(AgentFlags{}, env, names);
  EXPECT_EQ(config.nodeName, "from-file");
  EXPECT_EQ(config.api.nodeName, "from-file");
  EXPECT_EQ(config.discovery.nodeName, "from-file");
  EXPECT_EQ(config.mdns.nodeName, "from-file");
  EXPECT_EQ(config.api.systemNameFile, file);

  // Only the path is compared here, because the name itself would depend on whether the machine
  // has such a file.
  EXPECT_EQ(agentConfig(AgentFlags{}, envOf({}), names).api.systemNameFile, "/etc/velorand_name");
  AgentFlags named;
  named.name = "flagged";
  EXPECT_EQ(agentConfig(named, env, names).nodeName, "flagged");
}

// The gossip bridge's own settings: the largest RPC from the environment, the default password
// for the topic of an empty one.
TEST(AgentConfig, GossipBridgeOptions) {
  AgentFlags flags;
  flags.name = "n1";
  const AgentConfig unset = agentConfig(flags, envOf({}));
  // Comparing with a default-built plan, and not with a number, keeps this true if the default
  // changes.
  EXPECT_EQ(unset.gossipBridge.maxRPCBytes, GossipPlan{}.maxRPCBytes);
  EXPECT_EQ(unset.gossipBridge.defaultNetworkPassword, defaultNetworkPassword());
  // 4096 lies within the accepted range of 1024 to 1048576; a value outside it would give the
  // default and prove nothing.
  EXPECT_EQ(agentConfig(flags, envOf({{"VELORAND_COT_LIBP2P_MAX_RPC_BYTES", "4096"}})).gossipBridge.maxRPCBytes, 4096u);
}

// Any one of mock mode, emulation mode or a telemetry file makes the node simulated. Service
// control and the battery reader must agree on it, so both are checked in every row.
TEST(AgentConfig, ServiceCommandsRunOnlyOnARealNode) {
  struct Case {
    bool mock, emu;
    std::map<std::string, std::string> env;
    bool simulated;
  } cases[] = {
      {false, false, {}, false},
      {true, false, {}, true},
      {false, true, {}, true},
      {true, true, {}, true},
      {false, false, {{"VELORAND_SIM_TELEMETRY", "/tmp/sim/telemetry"}}, true},  // a node of scripts/sim-mesh
  };
  for (const auto& c : cases) {
    AgentFlags flags;
    flags.mock = c.mock;
    flags.emu = c.emu;
    flags.name = "n1";
    const AgentConfig config = agentConfig(flags, envOf(c.env));
    // The trailing values identify the row in a failure message: the telemetry row prints
    // "falsefalse1", the two switches followed by the number of variables.
    EXPECT_EQ(config.api.diagnostics.serviceControl.simulated, c.simulated) << c.mock << c.emu << c.env.size();
    EXPECT_EQ(config.battery.simulated, c.simulated) << c.mock << c.emu << c.env.size();
  }
}

}  // namespace
}  // namespace velorand
