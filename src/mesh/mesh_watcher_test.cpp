/*
 * Checks the text parsers on literal tables and fixtures, then MeshWatcher end to end. For the
 * latter, shell scripts written to a temporary directory stand in for batctl, so running, failing
 * and timing out go through real child processes. Tests of reuse inject a FakeClock through Env
 * and move it by hand, so the age limits are checked exactly and without waiting. The tests share
 * nothing but the fixture files and the helpers, so their order does not matter.
 */
#include "mesh/mesh_watcher.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

}  // namespace

// gtest finds PrintTo by argument-dependent lookup, so it must stand in BatmanNode's own namespace
// and not in the unnamed one that holds the tests; without it a failed comparison would print raw
// bytes instead of JSON.
void PrintTo(const BatmanNode& n, std::ostream* os) {
  JSONWriter w;
  writeBatmanNode(w, n);
  *os << w.str();
}

namespace {

const std::string kFixtures = VELORAND_FIXTURES;

std::string fixture(const std::string& rel) {
  // A file that cannot be opened gives an empty string, so a wrong fixture path shows up as
  // missing nodes and not as a read error.
  std::ifstream in(kFixtures + "/" + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A batctl stand-in that prints the given table (on stdout, or stderr for junk) and exits.
std::string fakeBatctl(const TempDir& dir, const std::string& stdoutText, int exitCode = 0,
                       const std::string& stderrText = "") {
  // Both texts go through files, so nothing in them needs shell quoting. The script reads them at
  // each run, so dir must outlive the watcher's questions, and a second fake needs its own
  // directory or it overwrites the first.
  dir.write("table.txt", stdoutText);
  dir.write("err.txt", stderrText);
  return dir
      .write("batctl",
             "#!/bin/sh\n[ \"$1\" = o ] || exit 9\ncat '" + (dir.path() / "table.txt").string() + "'\ncat '" +
                 (dir.path() / "err.txt").string() + "' >&2\nexit " + std::to_string(exitCode) + "\n",
             true)
      .string();
}

TEST(ParseTQ, ReadsIntegersFractionsAndPercentages) {
  // The first parse that succeeds decides: 250.0 is a percentage, 637.5 capped to 255, while 300
  // is an integer and passes unchanged. 0.3 * 255 = 76.5 and 1.1 / 100 * 255 = 2.805 are cut, not
  // rounded. -1e300 takes the fraction path and ends at the lower bound of int64_t.
  const std::pair<std::string, int64_t> cases[] = {
      {" 98", 98},  {"255", 255}, {"0.5", 127}, {"1.0", 255}, {"10.5", 26}, {"250.0", 255},
      {"", 0},      {"()", 0},    {"300", 300}, {"-4", -4},   {"(201)", 201}, {"0.3", 76},
      {"abc", 0},   {"1.1", 2},   {"0.2", 51},  {"inf", 0},   {"nan", 0},   {"1e300", 255},
      {"-1e300", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseTQ(text), want) << "[" << text << "]";
}

TEST(ParseTQ, LineTakesTheFirstParenthesisedText) {
  EXPECT_EQ(lineTQ("* aa:bb:cc:dd:ee:01 0.520s (201) aa:bb:cc:dd:ee:02 [ wlan0]"), 201);
  EXPECT_EQ(lineTQ("aa 0.5s ( 98) bb"), 98);
  // Neither a bare number nor a reversed pair of parentheses counts as a TQ.
  EXPECT_EQ(lineTQ("aa 0.5s 98 bb"), 0);
  EXPECT_EQ(lineTQ("aa ) 98 ( bb"), 0);
}

TEST(BestNextHop, FirstMatchingLineAnswers) {
  const std::string table = fixture("batctl/originators.txt");
  struct Case {
    std::string key, hop;
    int64_t tq;
  };
  const Case cases[] = {
      {"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02", 201},  // best-route line comes first
      {"aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:02", 201},  // "*" line containing the key as next hop
      {"aa:bb:cc:dd:ee:03", "aa:bb:cc:dd:ee:03", 255},  // a plain line naming it as next hop does not match
      {"aa:bb:cc:dd:ee:04", "aa:bb:cc:dd:ee:02", 127},
  };
  for (const auto& c : cases) {
    auto n = bestNextHopFrom(table, c.key);
    ASSERT_TRUE(n) << c.key << ": " << n.error().text;
    EXPECT_EQ(*n, (BatmanNode{.macAddress = c.key, .nextHop = c.hop, .tq = c.tq})) << c.key;
  }
  auto none = bestNextHopFrom(table, "node-x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "node node-x not found in topology");
}

TEST(BestNextHop, FieldRulesAndSuffixes) {
  // Next hop after the ")" field, with the interface suffix cut.
  auto a = bestNextHopFrom("aa:01 1.0s (77) aa:02_wlan0 [wlan0]\n", "aa:01");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->nextHop, "aa:02");
  EXPECT_EQ(a->tq, 77);
  // No parenthesis: the fourth field (fifth after the marker).
  auto b = bestNextHopFrom("aa:01 1.0s 77 aa:05 [wlan0]\n", "aa:01");
  // Four fields without parentheses: the hop is found by position, but lineTQ has nothing to read,
  // so the TQ is 0.
  ASSERT_TRUE(b);
  EXPECT_EQ(b->nextHop, "aa:05");
  EXPECT_EQ(b->tq, 0);
  auto c = bestNextHopFrom("* aa:01 1.0s 77 aa:06\n", "aa:01");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nextHop, "aa:06");
  // A line that gives no next hop lets a later matching line answer.
  auto d = bestNextHopFrom("aa:01 (9)\naa:01 1s (40) aa:07 [x]\n", "aa:01");
  // In the first line ")" stands in the last field and there are only two fields, so both hop
  // rules fail. The TQ of 40 shows that hop and TQ come from the same line, not 9 from the first.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->nextHop, "aa:07");
  EXPECT_EQ(d->tq, 40);
  // A hop field that is only the suffix gives nothing.
  EXPECT_FALSE(bestNextHopFrom("aa:01 1s (40) _wlan0\n", "aa:01"));
  // Banner and heading lines never match.
  EXPECT_FALSE(bestNextHopFrom("[B.A.T.M.A.N. x (1) y z]\nOriginator last-seen (#/255) Nexthop\n", "["));
}

// The index answers every MAC exactly as a pass over the table would: the same line, the same
// hop and TQ, and no answer where the pass finds none.
TEST(BestNextHop, IndexAnswersEveryMACAsThePassDoes) {
  // In the inline table the key ending in :11 must answer 200 from the starred line that names it
  // as hop, not 180 from its own later line, and the one ending in :13 must have no answer, since
  // only a plain line mentions it.
  const std::string tables[] = {
      fixture("batctl/originators.txt"),
      // A best route naming a MAC only as next hop; a plain line that gives no hop, then one that
      // does; a hop that is only a suffix; upper-case digits; a MAC glued to other text.
      " * aa:bb:cc:dd:ee:10  0.5s (200) aa:bb:cc:dd:ee:11 [mesh0]\n"
      "   aa:bb:cc:dd:ee:12 (9)\n"
      "   aa:bb:cc:dd:ee:12  1.0s (40) aa:bb:cc:dd:ee:13_wlan0 [mesh0]\n"
      "   aa:bb:cc:dd:ee:14  1.0s (40) _wlan0\n"
      " * AA:BB:CC:DD:EE:15  0.1s (255) AA:BB:CC:DD:EE:15 [mesh0]\n"
      " * aa:bb:cc:dd:ee:16x 0.1s (99) xaa:bb:cc:dd:ee:17 [mesh0]\n"
      "   aa:bb:cc:dd:ee:11  0.3s (180) aa:bb:cc:dd:ee:11 [mesh0]\n",
  };
  for (const auto& table : tables) {
    const auto index = nextHopIndexFrom(table);
    // Two fixed keys join those cut from the table; the inline table holds neither, so there both
    // ways must agree on no answer.
    std::vector<std::string> keys = {"aa:bb:cc:dd:ee:99", "AA:BB:CC:DD:EE:01"};
    for (size_t p = 0; p + kMACTextLength <= table.size(); ++p)
      if (isMACShaped(std::string_view(table).substr(p, kMACTextLength))) keys.push_back(table.substr(p, kMACTextLength));
    // Guards against a vacuous pass: with the two fixed keys, more than six means that at least
    // five came from the table.
    ASSERT_GT(keys.size(), 6u);
    for (const auto& key : keys) {
      auto scanned = bestNextHopFrom(table, key);
      auto it = index.find(key);
      ASSERT_EQ(it != index.end(), static_cast<bool>(scanned)) << key;
      if (scanned) {
        EXPECT_EQ(it->second, *scanned) << key;
      }
    }
  }
}

TEST(Topology, OneEntryPerOriginatorWithTheBestTQ) {
  auto nodes = topologyFrom(fixture("batctl/originators.txt"));
  std::map<std::string, BatmanNode> byMAC;
  for (const auto& n : nodes) byMAC[n.macAddress] = n;
  ASSERT_EQ(byMAC.size(), nodes.size()) << "an originator was listed twice";
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(byMAC["aa:bb:cc:dd:ee:01"],
            (BatmanNode{.macAddress = "aa:bb:cc:dd:ee:01", .name = "aa:bb:cc:dd:ee:01", .nextHop = "aa:bb:cc:dd:ee:02", .tq = 201}));
  EXPECT_EQ(byMAC["aa:bb:cc:dd:ee:02"].nextHop, "Direct");  // suffix cut, then equal to the originator
  // 98 comes from this originator's own line; bestNextHopFrom gives 201 for the same key because
  // it also accepts a starred line that names it as next hop.
  EXPECT_EQ(byMAC["aa:bb:cc:dd:ee:02"].tq, 98);
  EXPECT_EQ(byMAC["aa:bb:cc:dd:ee:03"].nextHop, "Direct");
  EXPECT_EQ(byMAC["aa:bb:cc:dd:ee:04"].tq, 127);

  // Ties keep the earlier line; a lone "*" after the TQ is skipped; short lines are ignored.
  auto tie = topologyFrom("a1 1s (50) h1 [x]\na1 1s (50) h2 [x]\nb1 1s (9) * *h3_wlan0 [x]\nc1 d1\n");
  ASSERT_EQ(tie.size(), 2u);
  EXPECT_EQ(tie[0].nextHop, "h1");
  EXPECT_EQ(tie[1].nextHop, "h3");
  // The reverse of the tie: 201 beats 180 although it comes later, and the hop changes with it.
  auto better = topologyFrom("a1 1s (180) h1 [x]\na1 1s (201) h2 [x]\n");
  ASSERT_EQ(better.size(), 1u);
  EXPECT_EQ(better[0].nextHop, "h2");
  EXPECT_EQ(better[0].tq, 201);
}

TEST(MeshWatcher, AsksTheBatctlProgramAndReportsItsFailures) {
  TempDir dir;
  MeshWatcher ok(MeshWatcherOptions{.batctlPath = fakeBatctl(dir, fixture("batctl/originators.txt"))});
  auto hop = ok.getBestNextHop("aa:bb:cc:dd:ee:01");
  ASSERT_TRUE(hop) << hop.error().text;
  EXPECT_EQ(hop->nextHop, "aa:bb:cc:dd:ee:02");
  auto topo = ok.getTopology();
  ASSERT_TRUE(topo) << topo.error().text;
  EXPECT_EQ(topo->size(), 4u);

  // Addresses are direct hops: nothing is run.
  MeshWatcher missing(MeshWatcherOptions{.batctlPath = (dir.path() / "no-such-batctl").string()});
  // The program does not exist, so a success here proves that it was never started.
  auto ip = missing.getBestNextHop("10.0.0.5");
  ASSERT_TRUE(ip);
  EXPECT_EQ(*ip, (BatmanNode{.macAddress = "10.0.0.5", .nextHop = "10.0.0.5", .tq = 255}));
  EXPECT_TRUE(missing.getBestNextHop("fe80::1"));
  auto empty = missing.getBestNextHop("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "empty MAC address");

  const std::string runErr = "fork/exec " + (dir.path() / "no-such-batctl").string() + ": No such file or directory";
  auto noHop = missing.getBestNextHop("aa:bb:cc:dd:ee:01");
  ASSERT_FALSE(noHop);
  EXPECT_EQ(noHop.error().text, runErr);
  // The two paths word the same failure differently: getBestNextHop passes the run error on alone,
  // getTopology wraps it and appends the captured output, empty here because nothing started.
  auto noTopo = missing.getTopology();
  ASSERT_FALSE(noTopo);
  EXPECT_EQ(noTopo.error().text, "failed to get batctl output: " + runErr + ", output: ");

  MeshWatcher notOnPath(MeshWatcherOptions{.batctlPath = "velorand-no-such-tool"});
  EXPECT_EQ(notOnPath.getBestNextHop("x").error().text,
            "exec: \"velorand-no-such-tool\": executable file not found in $PATH");

  TempDir dir2;
  MeshWatcher failing(MeshWatcherOptions{.batctlPath = fakeBatctl(dir2, "partial\n", 1, "Error - batman-adv module not loaded")});
  EXPECT_EQ(failing.getBestNextHop("aa").error().text, "exit status 1");
  // Both streams land in one output, stdout's line first because the script prints it first.
  EXPECT_EQ(failing.getTopology().error().text,
            "failed to get batctl output: exit status 1, output: partial\nError - batman-adv module not loaded");

  TempDir dir3;
  MeshWatcher junk(MeshWatcherOptions{.batctlPath = fakeBatctl(dir3, "\x01\x02 garbage ((( )))\n\n*\n")});
  EXPECT_EQ(junk.getBestNextHop("aa:bb").error().text, "node aa:bb not found in topology");
  auto junkTopo = junk.getTopology();
  ASSERT_TRUE(junkTopo);
}

// A burst of next-hop questions (one per discovery datagram) costs one batctl run; the table
// is read again once it is a second old, and a failure is not retried within that second.
TEST(MeshWatcher, OneOriginatorTableReadingAnswersASecondOfQuestions) {
  TempDir dir;
  dir.write("table.txt", fixture("batctl/originators.txt"));
  // The script adds a line to this file before it decides whether to fail, so failed runs are
  // counted too.
  const auto runs = dir.path() / "runs";
  auto batctl = dir.write("batctl",
                          "#!/bin/sh\necho run >> '" + runs.string() + "'\n[ -e '" + (dir.path() / "fail").string() +
                              "' ] && exit 1\ncat '" + (dir.path() / "table.txt").string() + "'\n",
                          true);
  auto count = [&] {
    std::ifstream in(runs);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  FakeClock clock;
  // The watcher's options hold only a pointer to env, so env is declared before the watcher and
  // outlives it.
  const Env env = testing::envWithClock(clock);
  MeshWatcher w(MeshWatcherOptions{.batctlPath = batctl.string(), .env = &env});
  auto first = w.getBestNextHop("aa:bb:cc:dd:ee:01");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(w.getBestNextHop("aa:bb:cc:dd:ee:01"), first);
  EXPECT_EQ(count(), 1);
  // At 999 ms the reading is still younger than tableMaxAge; the further 1 ms below makes its age
  // exactly 1 s, which already counts as old.
  clock.advance(999ms);
  (void)w.getBestNextHop("aa:bb:cc:dd:ee:01");
  EXPECT_EQ(count(), 1);
  dir.write("fail", "");
  clock.advance(1ms);
  EXPECT_FALSE(w.getBestNextHop("aa:bb:cc:dd:ee:01"));
  EXPECT_FALSE(w.getBestNextHop("aa:bb:cc:dd:ee:01"));
  EXPECT_EQ(count(), 2);
  // The topology is the API's: always read afresh.
  std::filesystem::remove(dir.path() / "fail");
  ASSERT_TRUE(w.getTopology());
  EXPECT_EQ(count(), 3);
  // getTopology succeeded but did not touch the shared reading, which still holds the failure, so
  // the clock has to pass its age limit before next-hop questions recover.
  clock.advance(1s);
  EXPECT_EQ(w.getBestNextHop("aa:bb:cc:dd:ee:01"), first);
  EXPECT_EQ(count(), 4);
  // The samplers' topology shares that reading.
  auto cached = w.cachedTopology();
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, topologyFrom(fixture("batctl/originators.txt")));
  EXPECT_FALSE(cached->empty());
  EXPECT_EQ(count(), 4);
}

TEST(MeshWatcher, MockModeFakesOnlyTheTopology) {
  TempDir dir;
  MeshWatcher w(MeshWatcherOptions{.batctlPath = (dir.path() / "absent").string(), .mock = true});
  auto topo = w.getTopology();
  ASSERT_TRUE(topo);
  ASSERT_EQ(topo->size(), 2u);
  EXPECT_EQ((*topo)[0], (BatmanNode{.macAddress = "mock-mac-1", .name = "Mock-Node-1", .nextHop = "mock-hop-1", .tq = 250}));
  EXPECT_EQ((*topo)[1], (BatmanNode{.macAddress = "mock-mac-2", .name = "Mock-Node-2", .nextHop = "mock-hop-2", .tq = 180}));
  // Mock mode does not reach next-hop questions: the absent program is still asked for and fails.
  EXPECT_FALSE(w.getBestNextHop("mock-mac-1"));
  EXPECT_EQ(w.cachedTopology(), topo);
}

TEST(MeshWatcher, BatctlThatNeverExitsIsKilled) {
  TempDir dir;
  // exec replaces the shell, so the kill reaches sleep itself; as a child it could live on and
  // keep the output pipe open.
  auto path = dir.write("batctl", "#!/bin/sh\nexec sleep 30\n", true);
  MeshWatcher w(MeshWatcherOptions{.batctlPath = path.string(), .batctlTimeout = 200ms});
  EXPECT_EQ(w.getBestNextHop("aa").error().text, "signal: killed");
  EXPECT_EQ(w.getTopology().error().text, "failed to get batctl output: signal: killed, output: ");
}

TEST(MeshWatcher, ResolvesThroughTheARPTable) {
  MeshWatcher w(MeshWatcherOptions{.arpPath = kFixtures + "/arp/arp.txt"});
  EXPECT_EQ(w.resolveMACtoIP("aa:bb:cc:dd:ee:03").value(), "10.41.0.3");
  EXPECT_EQ(w.resolveMACtoIP("10.0.0.5").value(), "10.0.0.5");
  // MACs are compared as text, so the upper-case spelling of a listed address is not found.
  EXPECT_EQ(w.resolveMACtoIP("AA:BB:CC:DD:EE:03").error().text, "mac not in arp");
  EXPECT_EQ(w.resolveMACtoIP("").error().text, "mac not in arp");  // never the header's first word

  MeshWatcher mock(MeshWatcherOptions{.arpPath = kFixtures + "/arp/arp.txt", .mock = true});
  EXPECT_EQ(mock.resolveMACtoIP("aa:bb:cc:dd:ee:02").value(), "10.41.0.2");
  EXPECT_EQ(mock.resolveMACtoIP("ff:ff:ff:ff:ff:01").value(), "127.0.0.1");

  // An unreadable table is an error even in mock mode, because the fallback is reached only after
  // reading it.
  MeshWatcher missing(MeshWatcherOptions{.arpPath = "/nonexistent/arp", .mock = true});
  EXPECT_EQ(missing.resolveMACtoIP("aa:bb").error().text, "open /nonexistent/arp: no such file or directory");
}

TEST(MeshWatcher, MACOfAnAddressComesFromCompleteARPEntriesReadOnceASecond) {
  TempDir dir;
  const std::string header = "IP address       HW type     Flags       HW address            Mask     Device\n";
  // Flags decide: 0x2 and 0x6 both contain the 0x2 bit, 0x0 does not, and "garbage" has too few
  // fields to be an entry.
  auto arp = dir.write("arp", header +
                                  "10.41.0.2        0x1         0x2         aa:bb:cc:dd:ee:02     *        bat0\n"
                                  "10.41.0.9        0x1         0x0         00:00:00:00:00:00     *        bat0\n"
                                  "10.41.0.7        0x1         0x6         aa:bb:cc:dd:ee:07     *        bat0\n"
                                  "garbage\n");
  FakeClock clock;
  const Env env = testing::envWithClock(clock);
  MeshWatcher w(MeshWatcherOptions{.arpPath = arp.string(), .env = &env});
  struct Case {
    const char* ip;
    const char* mac;
  } cases[] = {{"10.41.0.2", "aa:bb:cc:dd:ee:02"}, {"10.41.0.7", "aa:bb:cc:dd:ee:07"},
               {"10.41.0.9", ""} /* incomplete */, {"10.41.0.3", ""}, {"", ""}, {"IP", ""}};
  for (const auto& c : cases) EXPECT_EQ(w.macOfIP(c.ip), c.mac) << c.ip;
  dir.write("arp", header + "10.41.0.3        0x1         0x2         aa:bb:cc:dd:ee:03     *        bat0\n");
  EXPECT_EQ(w.macOfIP("10.41.0.2"), "aa:bb:cc:dd:ee:02") << "the table was read again within the second";
  clock.advance(1s);
  // The new reading replaces the map instead of merging into it, so an address gone from the file
  // is forgotten.
  EXPECT_EQ(w.macOfIP("10.41.0.2"), "");
  EXPECT_EQ(w.macOfIP("10.41.0.3"), "aa:bb:cc:dd:ee:03");
  std::filesystem::remove(arp);
  clock.advance(1s);
  EXPECT_EQ(w.macOfIP("10.41.0.3"), "") << "a table that cannot be read knows no address";
}

TEST(MeshWatcher, WatchReplacesAndUnwatchRemoves) {
  MeshWatcher w;
  w.watch("cam1", "aa:01", 200);
  w.watch("cam1", "node-b", 90);
  w.watch("cam2", "aa:02", 1);
  w.unwatch("cam2");
  // Removing an unknown stream does nothing, and cam1 must survive it.
  w.unwatch("never-watched");
  auto t = w.watched();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t["cam1"].destinationMAC, "node-b");
  EXPECT_EQ(t["cam1"].lastTQ, 90);
}

TEST(BatmanNode, JSONLeavesOutEmptyOptionalFields) {
  JSONWriter w;
  // TQ is 0 here and must still appear, unlike a zero battery figure.
  writeBatmanNode(w, BatmanNode{.macAddress = "aa", .nextHop = "Direct", .tq = 0});
  EXPECT_EQ(w.str(), R"({"MACAddress":"aa","NextHop":"Direct","TQ":0})");
  JSONWriter w2;
  writeBatmanNode(w2, BatmanNode{.macAddress = "aa", .name = "n", .nextHop = "b", .tq = 5, .batteryPct = 80, .batteryV = 3.7});
  EXPECT_EQ(w2.str(), R"({"MACAddress":"aa","Name":"n","NextHop":"b","TQ":5,"batteryPct":80,"batteryV":3.7})");
}

}  // namespace
}  // namespace velorand
