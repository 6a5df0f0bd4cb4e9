// The agent's configuration: command-line flags, the start-up environment variables and the
// node name. Everything here is settled once before any worker starts and then only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/memory_budget.h"
#include "api/api_server.h"
#include "base/env.h"
#include "base/time.h"
#include "cloud/cloud_egress_start.h"
#include "cloud/media_bridge_settings.h"
#include "cloud/mesh_tuning.h"
#include "cot_gossip/cot_gossip_bridge.h"
#include "mdns/node_announcement.h"
#include "media/process_governor.h"
#include "mesh/discovery_engine.h"
#include "mesh/mesh_watcher.h"
#include "mesh/routing_worker.h"
#include "telemetry/battery_monitor.h"
#include "telemetry/mission_recorder.h"
#include "telemetry/network_watchdog.h"

namespace velorand {

// The network password used when none is configured (a deployment setting).
std::string defaultNetworkPassword();
// The cloud signalling endpoint used when VELORAND_WS_URL is unset (a deployment setting).
std::string defaultSignallingURL();

struct AgentFlags {
  std::string name;
  std::string networkName;
  std::string networkPass;
  bool noMDNS = false;
  std::string mac;
  bool mock = false;
  bool emu = false;
  bool mockStreams = false;  // accepted; nothing depends on it
  bool debug = false;
  std::string batctl;
  std::string arp;
  std::string uiPath;
  int64_t udpPort = 0;
  int64_t httpsPort = 0;
  std::string ingestCmd;
  bool ingestAuto = false;  // accepted; nothing depends on it
  std::string simPeers;
  int64_t port = 0;
  // Pages of other sites that may change the node (comma-separated origins), and the switch that
  // lets any page do so.
  std::string allowOrigins;
  bool noOriginCheck = false;
  // MiB of buffers that remotes may make the agent hold in all (see memory_budget.h).
  int64_t memoryBudgetMiB = 0;
  // Every mesh node with a position sent to the local ATAK client as a CoT marker (to the gossip
  // bridge's ATAK address); off unless asked for.
  bool atakNodes = false;
};

struct FlagParse {
  enum class Outcome { Run, ExitOk, ExitUsage };
  Outcome outcome = Outcome::Run;
  AgentFlags flags;
  std::string message;  // usage (and error) text to print on stderr when exiting
};

// env: when given, environment variables stand in for flags that are not on the command line:
// VELORAND_NETWORK_PASS (if set and not empty) for -network-pass, so that a service can hand the
// password over without putting it where every local user can read it (the command line);
// VELORAND_ALLOW_ORIGINS (if not empty) for -allow-origins, VELORAND_NO_ORIGIN_CHECK=1 for
// -no-origin-check, VELORAND_MEMORY_BUDGET_MIB (a whole number) for -memory-budget-mib, and
// VELORAND_ATAK_NODES=1 for -atak-nodes.
FlagParse parseAgentFlags(const std::vector<std::string>& args,
                          const std::function<std::optional<std::string>(const char*)>& env = {});

// Where the node name comes from after the -name flag, in order.
struct NameSources {
  std::filesystem::path workdirFile = "node_name.txt";
  std::filesystem::path etcFile = "/etc/velorand_name";
  std::function<std::optional<std::string>()> hostName;  // defaults to gethostname
};

// The flag if set; else the first name file that can be read (trimmed, even if empty); else
// the host name; else empty.
std::string settleNodeName(const std::string& flagName, const NameSources& sources = {});

// The origins of an -allow-origins list: entries separated by commas or blanks.
std::vector<std::string> originList(std::string_view text);


struct JanitorSettings {
  Duration interval = std::chrono::seconds(10);
  Duration ttl = std::chrono::seconds(30);
};
JanitorSettings janitorSettings(const EnvLookup& env);

// What the cloud egress would be started with, decided from flags and environment.
struct EgressPlan {
  bool video = false;
  bool cot = false;
  std::string network;
  std::string wsURL;
  std::string modeText;
  bool enabled() const { return video || cot; }
  // "[CloudEgress] backbone: network=... ws=... video egress=... CoT bridge=... (...)"
  std::string logLine() const;
};
EgressPlan egressPlan(const AgentFlags& flags, const EnvLookup& env);

// For a build without the media bridge: the line saying that the media source set in the
// environment (VELORAND_EGRESS_WHEP_BASE, VELORAND_EGRESS_TEST_IVF; empty counts as unset, as
// for the bridge) goes unused, or nothing when neither is set.
std::optional<std::string> unusedMediaSourceLine(const EnvLookup& env);

// VELORAND_COT_BRIDGE after trimming white space is exactly "1".
bool cotBridgeEnabled(const EnvLookup& env);

struct GossipPlan {
  bool enabled = false;
  int64_t port = 4243;
  std::string atakAddr = "127.0.0.1:4242";
  // VELORAND_COT_LIBP2P_MAX_RPC_BYTES: the largest GossipSub RPC taken from a peer, 1 KiB to
  // 1 MiB; the default when unset or out of that range.
  size_t maxRPCBytes = 64 << 10;
};
GossipPlan gossipPlan(const EnvLookup& env);

// The node name file outside the working directory (moved by VELORAND_SYSTEM_NAME_FILE, as
// simulated meshes and tests on one host need).
std::filesystem::path systemNameFile(const EnvLookup& env);

// Everything the agent starts with, settled in one pass over the flags, the node name and the
// environment: the only place the agent reads environment variables. The start sequence hands
// each part to the worker it belongs to, adding only what it owns at run time (the machine, the
// shared records).
struct AgentConfig {
  AgentFlags flags;
  std::string nodeName;
  std::string mediaAPIURL;       // VELORAND_MEDIA_API_URL; the media server beside the agent
  std::string simTelemetryFile;  // VELORAND_SIM_TELEMETRY; a simulated node's own telemetry
  JanitorSettings janitor;
  MeshWatcherOptions watcher;
  DiscoveryOptions discovery;  // without the position, which the agent's GPS record gives
  NetworkWatchdogOptions watchdog;
  BatteryMonitorOptions battery;
  RoutingOptions routing;
  NodeAnnouncementOptions mdns;  // without the interfaces, which the agent's machine lists
  ProcessGovernorOptions governor;
  MissionRecorderOptions recorder;
  APIServerOptions api;
  EgressPlan egress;
  MeshTuning tuning;
  CloudEgressOptions egressOptions;  // without the media installer, which needs a running engine
  MediaBridgeSettings mediaBridge;   // for that installer
  GossipPlan gossip;
  CotBridgeStartOptions gossipBridge;
  std::optional<std::string> unusedMediaSource;  // see unusedMediaSourceLine
  // The shares of -memory-budget-mib (4 to 1024 MiB): set into the API's options and the CoT
  // bridge's here, handed to the registry and the gossip host by the agent.
  MemoryShares memory;

  // Mock and emulation mode, or a simulated mesh feeding this node its own telemetry file: a
  // node of a demo or a simulation on someone's computer, whose telemetry is made up and whose
  // service commands (reboot, restarts) must not run on that computer.
  bool simulated() const { return flags.mock || flags.emu || !simTelemetryFile.empty(); }
};
// The node name is settled here too (see settleNodeName), with the system name file of the
// environment in place of names.etcFile.
AgentConfig agentConfig(AgentFlags flags, const EnvLookup& env, NameSources names = {});

// The network name and password the API and the gossip bridge use: "default" and the default
// password stand in for empty values.
std::string effectiveNetworkName(const std::string& name);
std::string effectiveNetworkPass(const std::string& pass);

}  // namespace velorand
