// The agent binary's command line, as an operator meets it.
#include <gtest/gtest.h>

#include "base/subprocess.h"

namespace velorand {
namespace {

struct AgentRun {
  int exitCode;
  std::string output;
};

// Combined also takes in stderr, where the usage text goes; Stdout leaves it out. If the run
// fails, the caller gets what was collected until then.
AgentRun runAgent(std::vector<std::string> args, RunOptions::Capture capture = RunOptions::Capture::Combined) {
  args.insert(args.begin(), VELORAND_BINARY);
  RunResult partial;
  // The limit ends an agent that accepts its arguments and starts serving instead of exiting.
  auto r = runProcess(args, {.capture = capture, .timeout = std::chrono::seconds(20)}, &partial);
  if (r) return {r->exitCode, r->output};
  return {partial.exitCode, partial.output};
}

const char* kEveryFlag[][2] = {
    {"-name string", "Node name"},
    {"-network-name string", "Global network name (default \"default\")"},
    {"-network-pass string", "Global network password (default "},
    {"-no-mdns", "Disable internal mDNS responder"},
    {"-mac string", "Node MAC address"},
    {"-mock", "Enable mock mode"},
    {"-emu", "Emu mode"},
    {"-mock-streams", "Inject fake gopro-hero stream"},
    {"-debug", "Enable verbose debug logging"},
    {"-batctl string", "batctl path (default \"batctl\")"},
    {"-arp string", "arp path (default \"/proc/net/arp\")"},
    {"-ui-path string", "ui path (default \"/root/ui\")"},
    {"-udp-port int", "udp port (default 9998)"},
    {"-https-port int", "https port"},
    {"-ingest-cmd string", "Command for local video ingest"},
    {"-ingest-auto", "Auto-start the ingest command"},
    {"-sim-peers string", "Comma-separated list of peer ports for simulation"},
    {"-port int", "api port (default 80)"},
    {"-allow-origins string", "Comma-separated origins (scheme://host[:port]) whose pages may change this node"},
    {"-no-origin-check", "Let pages of any site change this node (VELORAND_NO_ORIGIN_CHECK=1)"},
    {"-atak-nodes", "Send every mesh node with a position to the local ATAK client as a CoT marker"},
};

TEST(AgentCli, HelpPrintsEveryFlagOnStderrAndExitsZero) {
  for (const char* h : {"-h", "-help", "--help"}) {
    AgentRun r = runAgent({h});
    EXPECT_EQ(r.exitCode, 0) << h;
    EXPECT_EQ(r.output.rfind("Usage of velorand:\n", 0), 0u) << r.output;
    for (const auto& f : kEveryFlag) {
      // The closing line break makes the heading match in full: "-mock" is not satisfied by the
      // "-mock-streams" line.
      EXPECT_NE(r.output.find(std::string("  ") + f[0] + "\n"), std::string::npos) << f[0];
      // The description is matched from its tab onwards but not to its end, so more text may
      // follow it.
      EXPECT_NE(r.output.find(std::string("\t") + f[1]), std::string::npos) << f[1];
    }
    // A second run that captures stdout alone shows that the text found above came through stderr.
    EXPECT_EQ(runAgent({h}, RunOptions::Capture::Stdout).output, "");  // nothing on stdout
  }
}

// Exit code 2 sets a usage error apart from a request for help, which prints the same usage but
// exits with 0.
TEST(AgentCli, BadFlagsExitTwoWithErrorAndUsage) {
  // The rows cover an unknown flag, a bad number, a bad boolean and a missing value. The boolean
  // is written with "=" because a bare -mock is complete without a value.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-port", "eighty"}, "invalid value \"eighty\" for flag -port: parse error\n"},
      {{"-mock=perhaps"}, "invalid boolean value \"perhaps\" for -mock: parse error\n"},
      {{"-udp-port"}, "flag needs an argument: -udp-port\n"},
  };
  for (const auto& c : cases) {
    AgentRun r = runAgent(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args[0];
    // The prefix joins both parts, so the error must be the very first output and the usage must
    // follow directly.
    EXPECT_EQ(r.output.rfind(c.error + "Usage of velorand:\n", 0), 0u) << r.output;
  }
}

}  // namespace
}  // namespace velorand
