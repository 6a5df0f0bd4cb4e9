/*
 * Tests the parts of the egress that need no signalling server: the eligibility rule, the probe
 * that runs batctl and ping, the election's timing and the check of pulls. The probe runs real
 * scripts that note their calls, so the tests see which tools ran as well as the answer. Election
 * tests tick the bridge by hand on a fake clock, with a publisher that records each catalog. One
 * test runs the loop on a thread to cover its period and its stop.
 */
#include "cloud/cloud_egress.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cloud/cloud_pull_server.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

// Each row gives the gateway output and the designation, then what the reachability check would
// say. An undesignated node with "off" is refused without the check, even though it would have
// passed; a designated "client" is judged by the check alone.
TEST(EgressEligible, GatewayModeOrDesignationGatesTheReachabilityCheck) {
  struct Case {
    std::string out;
    bool designated, reachable, want, checked;
  } cases[] = {
      {"off", false, true, false, false},
      {"", false, true, false, false},
      {"server (announced bandwidth: 10.0/2.0 MBit)", false, true, true, true},
      {"gw_mode: server\n", false, false, false, true},
      {"client", true, true, true, true},
      {"client", true, false, false, true},
  };
  for (const auto& c : cases) {
    // Counts the checks, because skipping one that cannot matter is part of the rule.
    int calls = 0;
    bool got = egressEligible(c.out, c.designated, [&] {
      ++calls;
      return c.reachable;
    });
    EXPECT_EQ(got, c.want) << c.out << " designated=" << c.designated;
    EXPECT_EQ(calls, c.checked ? 1 : 0) << c.out;
  }
}

class GatewayProbeTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  GatewayProbeConfig cfg_;
  std::filesystem::path calls_ = dir_.path() / "calls";

  // Writes scripts that append their name and arguments to one shared file, so called() also shows
  // the order. gwOut is placed between single quotes in the script and must not contain one.
  void tools(const std::string& gwOut, int pingExit) {
    cfg_.batctl = dir_.write("batctl", "#!/bin/sh\necho \"batctl $*\" >> " + calls_.string() + "\nprintf '%s\\n' '" + gwOut +
                                         "'\n", true);
    cfg_.ping = dir_.write("ping", "#!/bin/sh\necho \"ping $*\" >> " + calls_.string() + "\nexit " +
                                     std::to_string(pingExit) + "\n", true);
  }
  std::string called() {
    // If no tool has run the file does not exist, and the result is an empty string.
    std::ifstream f(calls_);
    return {std::istreambuf_iterator<char>(f), {}};
  }
};

// Both tools would say no here, so a true answer with no calls shows that the flag settles it
// first.
TEST_F(GatewayProbeTest, ForcedGatewayRunsNothing) {
  tools("off", 1);
  cfg_.forceGateway = true;
  EXPECT_TRUE(gatewayProbeReal(cfg_));
  EXPECT_EQ(called(), "");
}

TEST_F(GatewayProbeTest, GatewayServerAndPingDecide) {
  tools("server (announced bandwidth: 10.0/2.0 MBit)", 0);
  EXPECT_TRUE(gatewayProbeReal(cfg_));
  EXPECT_EQ(called(), "batctl gw\nping -c 1 -W 2 8.8.8.8\n");

  tools("server", 1);
  EXPECT_FALSE(gatewayProbeReal(cfg_));

  // The scripts append, so the earlier calls must go before the next exact comparison.
  std::filesystem::remove(calls_);
  tools("client", 0);
  EXPECT_FALSE(gatewayProbeReal(cfg_));
  // No ping line: the mode had already ruled the node out.
  EXPECT_EQ(called(), "batctl gw\n");
}

TEST_F(GatewayProbeTest, DesignatedNodeFollowsPingAlone) {
  cfg_.designated = true;
  tools("off", 0);
  EXPECT_TRUE(gatewayProbeReal(cfg_));
  // Exit status 2 fails just as 1 does above; reachability means status 0.
  tools("off", 2);
  EXPECT_FALSE(gatewayProbeReal(cfg_));
  // Missing tools count as not eligible.
  cfg_.batctl = (dir_.path() / "missing-batctl").string();
  cfg_.ping = (dir_.path() / "missing-ping").string();
  EXPECT_FALSE(gatewayProbeReal(cfg_));
}

// Zero and negative settings give the default, while small positive ones such as 250 ms are kept
// as they are.
TEST(ElectionPeriod, FallsBackToThreeSeconds) {
  const std::pair<int64_t, Duration> cases[] = {{0, 3s}, {-1, 3s}, {1000, 1s}, {3000, 3s}, {250, 250ms}};
  for (auto [ms, want] : cases) {
    MeshTuning t;
    t.reAdvertiseDebounceMs = ms;
    EXPECT_EQ(electionPeriod(t), want) << ms;
  }
}

struct RecordingPublisher : CloudPublisher {
  // Guards sent, since the loop test advertises from another thread while the other tests stay on
  // one.
  std::mutex mu;
  std::vector<EgressCatalog> sent;
  Result<> advertise(const std::string& network, const EgressCatalog& c) override {
    std::lock_guard l(mu);
    EXPECT_EQ(network, "mesh-net");
    sent.push_back(c);
    return fail("not connected");  // the result must not matter
  }
  size_t count() {
    std::lock_guard l(mu);
    return sent.size();
  }
};

class ElectionTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  StreamRegistry registry_{clock_};
  RecordingPublisher pub_;
  // Read afresh at each probe, so a test can gain or lose eligibility between ticks.
  bool eligible_ = true;
  MeshTuning tuning_;
  // Declared after the members it is built from, as members are initialised in declaration order.
  CloudEgressBridge bridge_{registry_, pub_, [this] { return eligible_; }, "mesh-net", tuning_, clock_};

  void add(const std::string& id) { registry_.addOrUpdate(Stream{.id = id, .sourceNode = "self", .status = "Live"}); }
  // One tick at the clock's time after moving it on.
  bool tick(Duration after = 3s) {
    clock_.advance(after);
    // Must follow the clock step: records renewed before it could age past their freshness limit
    // and drop out of the catalog.
    addRefresh();
    return bridge_.tick(clock_.monotonic());
  }
  // Keeps the registry's records fresh, as discovery would.
  void addRefresh() {
    for (const auto& s : registry_.snapshot()) registry_.addOrUpdate(s);
  }
};

TEST_F(ElectionTest, UnchangedCatalogIsRefreshedEvery15Seconds) {
  // Added in reverse, so finding cam-a first below shows that the catalog does not follow the
  // order of arrival.
  add("cam-b");
  add("cam-a");
  EXPECT_TRUE(tick());
  ASSERT_EQ(pub_.count(), 1u);
  EXPECT_EQ(pub_.sent[0].size(), 2u);
  EXPECT_EQ(pub_.sent[0][0].id, "cam-a");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(tick()) << i;  // 12 s later: still quiet
  EXPECT_TRUE(tick());                                     // 15 s since the last one
  EXPECT_EQ(pub_.count(), 2u);
  add("cam-c");
  EXPECT_TRUE(tick());  // a change goes out at once
  EXPECT_EQ(pub_.sent.back().size(), 3u);
}

TEST_F(ElectionTest, EmptyCatalogIsSentOnceWhenItEmptiesAndNeverOtherwise) {
  // Covers 80 s, well past the 15 s refresh: with nothing advertised yet, an empty catalog is not
  // sent.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(tick(10s));
  EXPECT_EQ(pub_.count(), 0u);

  add("a");
  add("b");
  EXPECT_TRUE(tick());
  // The clock is moved by hand because tick() would renew both records right after the step and
  // they would never lapse.
  clock_.advance(StreamRegistry::kFreshness);
  registry_.sweep(1s);  // both gone
  EXPECT_TRUE(bridge_.tick(clock_.monotonic()));
  ASSERT_EQ(pub_.count(), 2u);
  EXPECT_TRUE(pub_.sent[1].empty());
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(tick(10s));
  EXPECT_EQ(pub_.count(), 2u);
}

TEST_F(ElectionTest, LosingEligibilityWithdrawsExactlyOnce) {
  add("a");
  EXPECT_TRUE(tick());
  eligible_ = false;
  EXPECT_TRUE(tick());
  ASSERT_EQ(pub_.count(), 2u);
  EXPECT_TRUE(pub_.sent[1].empty());
  // Covers 100 s, so a withdrawal is shown not to be refreshed as a catalog with streams is.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(tick(20s));
  EXPECT_EQ(pub_.count(), 2u);
  eligible_ = true;
  EXPECT_TRUE(tick());  // back: the catalog differs from the withdrawn one
  EXPECT_EQ(pub_.count(), 3u);
}

// With nothing advertised there is nothing to withdraw, even though a stream is held.
TEST_F(ElectionTest, NeverEligibleNeverAdvertises) {
  eligible_ = false;
  add("a");
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(tick(10s));
  EXPECT_EQ(pub_.count(), 0u);
}

// The wall clock being set between ticks (NTP, a GPS fix) moves neither the refresh nor a
// stream's place in the catalog: both go by the monotonic clock.
TEST(ElectionWallStep, ChangesNeitherRefreshNorCatalog) {
  // Either direction would show a refresh timed by the wall clock: a step forward would bring it
  // early, a step back would delay it by an hour.
  for (const Duration step : {Duration(1h), Duration(-1h)}) {
    SCOPED_TRACE(step.count());
    FakeClock clock;
    StreamRegistry registry{clock};
    RecordingPublisher pub;
    CloudEgressBridge bridge{registry, pub, [] { return true; }, "mesh-net", MeshTuning{}, clock};
    auto offer = [&] { registry.addOrUpdate(Stream{.id = "cam", .sourceNode = "beta", .tq = 9}); };
    offer();
    EXPECT_TRUE(bridge.tick(clock.monotonic()));
    clock.stepWall(step);
    clock.advance(14s);
    // Renews the record, so that only the clock step could push the stream out of the catalog.
    offer();
    EXPECT_FALSE(bridge.tick(clock.monotonic())) << "an unchanged catalog went out before 15 s";
    clock.advance(1s);
    EXPECT_TRUE(bridge.tick(clock.monotonic())) << "no refresh 15 s after the last catalog";
    ASSERT_EQ(pub.count(), 2u);
    EXPECT_EQ(pub.sent[1].size(), 1u) << "a live stream left the catalog";
  }
}

TEST(ElectionRun, TicksOnItsPeriodAndEndsOnStop) {
  FakeClock clock;
  StreamRegistry registry(clock);
  registry.addOrUpdate(Stream{.id = "a", .sourceNode = "self"});
  RecordingPublisher pub;
  MeshTuning tuning;
  // The loop waits 10 ms of real time between ticks, although the fake clock that times the
  // refresh stands still.
  tuning.reAdvertiseDebounceMs = 10;
  std::atomic<int> probes = 0;
  // The comma expression counts the probe and answers true, so probes shows how often the loop has
  // ticked.
  CloudEgressBridge bridge(registry, pub, [&] { return ++probes, true; }, "mesh-net", tuning, clock);
  std::stop_source stop;
  std::jthread run([&] { bridge.run(stop.get_token()); });
  EXPECT_TRUE(testing::waitUntil([&] { return probes.load() >= 3; })) << "the loop did not tick three times";
  stop.request_stop();
  run.join();
  EXPECT_EQ(pub.count(), 1u);  // the clock did not move: no refresh
}

TEST(CloudPullServer, ValidatesHeldNonCloudStreams) {
  StreamRegistry registry;
  registry.addOrUpdate(Stream{.id = "cam1", .sourceNode = "self"});
  // Held like cam1, so its refusal cannot come from a missing record.
  registry.addOrUpdate(Stream{.id = "echo", .sourceNode = "cloud", .cloudOrigin = true});
  CloudPullServer pull(registry);
  struct Case {
    std::string stream, log;
    bool ok;
  } cases[] = {
      {"cam1", "[CloudPull] viewer viewer-9 pulled \"cam1\" — validated (no media bridge configured)", true},
      {"nope\"", "[CloudPull] ignoring pull for stream we do not hold: \"nope\\\"\" (from viewer-9)", false},
      {"echo", "[CloudPull] refusing to serve cloud-origin stream \"echo\" back to cloud (echo guard)", false},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    PullRequest req{.streamID = c.stream, .requesterID = "viewer-9"};
    EXPECT_EQ(pull.validate(req), c.ok) << c.stream;
    pull.serve(req);
    EXPECT_TRUE(logs.contains(c.log)) << c.stream;
  }
}

}  // namespace
}  // namespace velorand
