/*
 * Runs NetworkWatchdog against shell scripts that stand in for batctl, ifup, ping and dmesg, and
 * against a made-up operstate tree in a temporary directory. Each script appends its name and
 * arguments to one shared call log, so a test can compare the audit entries and also the exact
 * order of commands. Interface states and scripts are written first, then options() collects their
 * paths, and only then is a watchdog built and run. Single cycles are checked by a table; the
 * other tests cover programs that cannot start, mock mode, a hanging ifup and the worker loop with
 * its stop signal.
 */
#include "telemetry/network_watchdog.h"

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

// Holds just the audit fields the tests compare. The defaulted equality lets whole vectors be
// matched, so the order of findings is checked as well as their text.
struct Entry {
  std::string service, level, message;
  bool operator==(const Entry&) const = default;
};

// GoogleTest picks this up to print entries when a comparison fails; without it a failure would
// show raw bytes.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{" << e.service << ", " << e.level << ", " << e.message << "}";
}

// A fake outside tool: logs its name and arguments, prints what the test put in <name>.out
// and exits with the status in <name>.rc.
struct FakeTool {
  std::string out;
  int rc = 0;
};

class NetworkWatchdogTest : public ::testing::Test {
 protected:
  // The order of these members matters because each one is initialised from those above it: the
  // audit buffer needs the clock, the Env needs the audit buffer, and both paths need the
  // directory.
  testing::TempDir dir_;
  FakeClock clock_;
  AuditBuffer audit_{clock_};
  const Env machine_ = testing::envWithAudit(audit_);
  std::filesystem::path sys_ = dir_.path() / "sys" / "class" / "net";
  std::string calls_ = (dir_.path() / "calls").string();

  std::string tool(const std::string& name, const FakeTool& t) {
    // The output sits in its own file and is printed with cat, so its parentheses and line breaks
    // need no shell quoting.
    dir_.write(name + ".out", t.out);
    const auto base = (dir_.path() / name).string();
    return dir_.write(name,
                     "#!/bin/sh\necho \"" + name + " $*\" >> '" + calls_ + "'\ncat '" + base + ".out'\nexit " +
                         std::to_string(t.rc) + "\n",
                     true)
        .string();
  }

  // The interface's directory is removed first, so nullopt leaves no trace of it and an old state
  // cannot leak into the next case. The text is written exactly as given, white space included,
  // because trimming is part of what is tested.
  void setState(const std::string& ifname, const std::optional<std::string>& state) {
    std::filesystem::remove_all(sys_ / ifname);
    if (state) dir_.write("sys/class/net/" + ifname + "/operstate", *state);
  }

  // An ifup left out prints nothing and exits with 0. The options point at the fixture's Env, so
  // findings land in audit_ unless the caller sets another env.
  NetworkWatchdogOptions options(const FakeTool& gw, const FakeTool& ping, const FakeTool& dmesg,
                                 const FakeTool& ifup = {}) {
    return NetworkWatchdogOptions{.batctl = tool("batctl", gw),
                                  .ifup = tool("ifup", ifup),
                                  .ping = tool("ping", ping),
                                  .dmesg = tool("dmesg", dmesg),
                                  .sysClassNet = sys_,
                                  .env = &machine_};
  }

  // A client whose wlan0 is down and whose ifup, logged like the other tools, then hangs for a
  // minute; every command is bounded by commandTimeout.
  NetworkWatchdogOptions wlanDownAndIfupHangs(Duration commandTimeout);

  // Reads the fixture's own buffer; the table test uses a separate one for each case.
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    for (const auto& e : audit_.getEvents()) out.push_back({e.service, e.level, e.message});
    return out;
  }

  // Gives an empty string when no tool has run yet, since the log file is created by the first
  // script that appends to it.
  std::string callLog() const {
    std::ifstream in(calls_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// The client text also contains the word "gateway", so finding that word alone must not lead to a
// ping.
const FakeTool kClient{"Gateway mode: client (selected gateway: 02:00:00:00:00:01)\n", 0};
const FakeTool kServer{"server (announced bandwidth: 10.0/2.0 MBit)\n", 0};
const FakeTool kPingOK{"1 packets transmitted, 1 received\n", 0};
const FakeTool kPingLost{"1 packets transmitted, 0 received\n", 1};
const FakeTool kQuietKernel{"[    1.0] morse: firmware loaded\n", 0};
// The time-out stands between two other lines, so a check of only the first or last line would
// miss it. The quiet log above names morse too, which must not be enough for a finding.
const FakeTool kSpiKernel{"[    1.0] boot\n[  812.4] morse_spi spi0.0: SPI transfer timed out\n[  813.0] x\n", 0};

NetworkWatchdogOptions NetworkWatchdogTest::wlanDownAndIfupHangs(Duration commandTimeout) {
  setState("wlan0", "down");
  setState("eth0", "up");
  auto opts = options(kClient, kPingOK, kQuietKernel);
  // The call is logged before the hang, so the log proves that ifup started. exec turns the shell
  // into the sleep under the same process id, so killing the started process ends the sleep too
  // and leaves no child behind.
  opts.ifup = dir_.write("slow-ifup", "#!/bin/sh\necho \"ifup $*\" >> '" + calls_ + "'\nexec sleep 60\n", true).string();
  opts.commandTimeout = commandTimeout;
  return opts;
}

const Entry kWlanDown{"Network", "warning", "Interface wlan0 state is down. Attempting recovery..."};
const Entry kWlanRecover{"Network", "info", "Recovery command issued for wlan0"};
const Entry kInternet{"Network", "critical", "Internet Propagation FAILURE! Gateway cannot reach 8.8.8.8"};
const Entry kRadio{"Radio", "critical", "HaLow SPI BUS HANG detected! Physical power cycle required."};

// Each case gives the findings and commands of one cycle. For "wlan0 down" the state "down\n" is
// trimmed and reported, ifup wlan0 runs and its entry follows, then dmesg and batctl gw run; the
// answer says client, so no ping comes after. The radio check belongs to wlan0, which is why dmesg
// comes before anything done for eth0.
TEST_F(NetworkWatchdogTest, CycleFindingsAndCommands) {
  struct Case {
    std::string name;
    std::optional<std::string> wlan0, eth0;  // nullopt: no such interface
    FakeTool gw, ping, dmesg;
    std::vector<Entry> perCycle;
    std::string callsPerCycle;
    // Comes last so that the cases content with a quiet, successful ifup can leave it out.
    FakeTool ifup{};
  } cases[] = {
      {"healthy client node", "up\n", "unknown\n", kClient, kPingLost, kQuietKernel, {}, "dmesg \nbatctl gw\n"},
      {"wlan0 down", "down\n", "up", kClient, kPingOK, kQuietKernel, {kWlanDown, kWlanRecover},
       "ifup wlan0\ndmesg \nbatctl gw\n"},
      {"eth0 dormant, state trimmed", "up", "  dormant \n", kClient, kPingOK, kQuietKernel,
       {{"Network", "warning", "Interface eth0 state is dormant. Attempting recovery..."},
        {"Network", "info", "Recovery command issued for eth0"}},
       "dmesg \nifup eth0\nbatctl gw\n"},
      {"only exact up/unknown are healthy", "UP", "unknown up", kClient, kPingOK, kQuietKernel,
       {{"Network", "warning", "Interface wlan0 state is UP. Attempting recovery..."}, kWlanRecover,
        {"Network", "warning", "Interface eth0 state is unknown up. Attempting recovery..."},
        {"Network", "info", "Recovery command issued for eth0"}},
       "ifup wlan0\ndmesg \nifup eth0\nbatctl gw\n"},
      {"no eth0 on this router", "up", std::nullopt, kClient, kPingOK, kQuietKernel, {}, "dmesg \nbatctl gw\n"},
      {"no wlan0: no radio check either", std::nullopt, "down", kClient, kPingOK, kSpiKernel,
       {{"Network", "warning", "Interface eth0 state is down. Attempting recovery..."},
        {"Network", "info", "Recovery command issued for eth0"}},
       "ifup eth0\nbatctl gw\n"},
      {"gateway reaches internet", "up", "up", kServer, kPingOK, kQuietKernel, {},
       "dmesg \nbatctl gw\nping -c 1 -W 2 8.8.8.8\n"},
      {"gateway cannot reach internet", "up", "up", kServer, kPingLost, kQuietKernel, {kInternet},
       "dmesg \nbatctl gw\nping -c 1 -W 2 8.8.8.8\n"},
      {"failed batctl is not a gateway", "up", "up", FakeTool{kServer.out, 1}, kPingLost, kQuietKernel, {},
       "dmesg \nbatctl gw\n"},
      {"SPI hang while wlan0 down", "down", "up", kClient, kPingOK, kSpiKernel, {kWlanDown, kWlanRecover, kRadio},
       "ifup wlan0\ndmesg \nbatctl gw\n"},
      {"failed dmesg is ignored", "up", "up", kClient, kPingOK, FakeTool{kSpiKernel.out, 1}, {}, "dmesg \nbatctl gw\n"},
      {"failed ifup still counts as issued", "down", "up", kClient, kPingOK, kQuietKernel, {kWlanDown, kWlanRecover},
       "ifup wlan0\ndmesg \nbatctl gw\n", FakeTool{"ifup: unknown interface\n", 1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new buffer for each case keeps the findings of earlier cases out of the comparison.
    AuditBuffer fresh(clock_);
    // The scripts only append, so the calls of the previous case have to be removed by hand.
    std::filesystem::remove(calls_);
    setState("wlan0", c.wlan0);
    setState("eth0", c.eth0);
    auto opts = options(c.gw, c.ping, c.dmesg, c.ifup);
    // Declared before the watchdog, which holds a pointer to it, and so destroyed after it.
    const Env withFresh = testing::envWithAudit(fresh);
    opts.env = &withFresh;
    NetworkWatchdog wd({"wlan0", "eth0"}, opts);
    wd.checkInterfaces();
    wd.checkInterfaces();  // nothing is remembered between cycles: findings repeat

    // Two cycles ran, so the expected findings are the list of one cycle twice over, and the call
    // log below is doubled in the same way.
    std::vector<Entry> want = c.perCycle;
    want.insert(want.end(), c.perCycle.begin(), c.perCycle.end());
    std::vector<Entry> got;
    for (const auto& e : fresh.getEvents()) got.push_back({e.service, e.level, e.message});
    EXPECT_EQ(got, want);
    EXPECT_EQ(callLog(), c.callsPerCycle + c.callsPerCycle);
  }
}

// An ifup that cannot start still counts as issued, and a dmesg that cannot start adds no finding.
// batctl is the one working tool and says server, so that the cycle gets as far as the ping.
TEST_F(NetworkWatchdogTest, MissingToolsAreSurvived) {
  setState("wlan0", "down");
  setState("eth0", "up");
  const std::string none = (dir_.path() / "nonexistent").string();
  NetworkWatchdog wd({"wlan0", "eth0"}, NetworkWatchdogOptions{.batctl = tool("batctl", kServer),
                                                               .ifup = none + "/ifup",
                                                               .ping = none + "/ping",
                                                               .dmesg = none + "/dmesg",
                                                               .sysClassNet = sys_,
                                                               .env = &machine_});
  wd.checkInterfaces();
  // A ping that cannot start is a failed internet check.
  EXPECT_EQ(entries(), (std::vector<Entry>{kWlanDown, kWlanRecover, kInternet}));
}

// Everything that would cause a finding is set up at once: both interfaces down, a gateway without
// internet and a radio time-out. Empty results can therefore only come from mock mode.
TEST_F(NetworkWatchdogTest, MockModeRunsNothing) {
  setState("wlan0", "down");
  setState("eth0", "down");
  auto opts = options(kServer, kPingLost, kSpiKernel);
  opts.mock = true;
  NetworkWatchdog wd({"wlan0", "eth0"}, opts);
  wd.checkInterfaces();
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(callLog(), "");
}

// The ifup would sleep for 60 seconds but is killed after 200ms. The limit of 20 seconds leaves
// room for a slow machine and is still far below the full sleep. Unlike an ifup ended by the stop
// signal, one that timed out is still recorded as issued.
TEST_F(NetworkWatchdogTest, HungCommandIsBounded) {
  NetworkWatchdog wd({"wlan0", "eth0"}, wlanDownAndIfupHangs(200ms));
  const auto start = std::chrono::steady_clock::now();
  wd.checkInterfaces();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(entries(), (std::vector<Entry>{kWlanDown, kWlanRecover}));
  EXPECT_EQ(callLog(), "ifup wlan0\ndmesg \nbatctl gw\n") << "the cycle did not go on after the hung ifup";
}

TEST_F(NetworkWatchdogTest, WorkerChecksUntilStopped) {
  setState("wlan0", "down");
  setState("eth0", "up");
  NetworkWatchdog wd({"wlan0", "eth0"}, options(kClient, kPingOK, kQuietKernel));
  testing::LogCapture logs;
  std::atomic<bool> returned{false};
  // The thread is declared after all it uses, so its destructor asks it to stop and joins it
  // before those objects go away, even when a check fails early.
  std::jthread t([&](std::stop_token st) {
    wd.run(st, 5ms);
    returned = true;
  });
  // One cycle adds two entries, the down state and the recovery, so four entries mean two cycles.
  EXPECT_TRUE(testing::waitUntil([&] { return audit_.getEvents().size() >= 4; })) << "no two cycles ran";
  t.request_stop();
  EXPECT_TRUE(testing::waitUntil([&] { return returned.load(); })) << "the watchdog did not end on the stop signal";
  EXPECT_TRUE(logs.contains("[WATCHDOG] Network Interface Monitor Started | Interval: 5ms"));
}

// Runs two watchdogs with the same options: one still waiting for its first cycle and one caught
// inside a hanging ifup. With a command limit of one hour, nothing but the stop signal can end
// that ifup before its minute is over.
TEST_F(NetworkWatchdogTest, StopEndsHungRecoveryWithoutEntry) {
  const auto opts = wlanDownAndIfupHangs(1h);
  NetworkWatchdog wd({"wlan0", "eth0"}, opts);
  testing::LogCapture logs;
  std::atomic<bool> returned{false};
  std::jthread t([&](std::stop_token st) {
    wd.run(st, 60s);
    returned = true;
  });
  // The start line comes first, then nothing for a minute.
  ASSERT_TRUE(testing::waitUntil([&] { return logs.contains("[WATCHDOG] Network Interface Monitor Started | Interval: 1m0s"); }));
  // No tool has run, because the first cycle comes one interval after the start.
  EXPECT_EQ(callLog(), "");

  NetworkWatchdog fast({"wlan0", "eth0"}, opts);
  std::atomic<bool> fastReturned{false};
  std::jthread u([&](std::stop_token st) {
    fast.run(st, 1ms);
    fastReturned = true;
  });
  // The exact match also shows that the cycle is stuck here: dmesg would be the next line in the
  // log.
  ASSERT_TRUE(testing::waitUntil([&] { return callLog() == "ifup wlan0\n"; })) << "ifup never ran";
  u.request_stop();
  t.request_stop();
  EXPECT_TRUE(testing::waitUntil([&] { return fastReturned.load() && returned.load(); }))
      << "a hung ifup kept the watchdog past the stop signal";
  EXPECT_EQ(entries(), (std::vector<Entry>{kWlanDown})) << "an ifup cut short by the stop was reported as issued";
}

}  // namespace
}  // namespace velorand
