/*
 * Checks the media server client over HTTP against a fake server, and the decoding, waiting and
 * reaping functions on plain data. The HTTP tests set the fake's path list or failure mode, call
 * the controller and compare the results or the requests the fake recorded. The reaping function
 * gets made-up clock readings, so a grace of 30 s or an hour costs no real time. The loop tests
 * run the reaper or the health check in a jthread, whose destructor joins the loop.
 */
#include "media/mediamtx_controller.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/audit.h"
#include "testing/fake_media_server.h"
#include "testing/test_support.h"

namespace velorand {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// PathInfo and not in the unnamed one below. Without it a failed comparison would not print the
// fields in this readable form.
void PrintTo(const PathInfo& p, std::ostream* os) { *os << "{" << p.name << " " << p.ready << " " << p.sourceType << "}"; }

namespace {

using namespace std::chrono_literals;
using testing::FakeMediaServer;
using Path = FakeMediaServer::Path;

// Leaves env at its default; tests that steer the clock or read the audit log build their
// controller themselves.
MediaMTXController controllerFor(const FakeMediaServer& srv, Duration timeout = 5s) {
  return MediaMTXController(MediaMTXControllerOptions{.apiURL = srv.url(), .timeout = timeout});
}

TEST(MediaMTXController, ListsPathsInServerOrderAndPicksLocalReadyOnes) {
  FakeMediaServer srv;
  srv.setPaths({
      {"cam1", true, "rtmpConn"},
      {"remote", true, "rtspSource"},      // pulled from another node: not ours to announce
      {"cam2", false, "webRTCSession"},    // published but not ready
      {"bare", true, ""},                  // no source object at all
      {"stuck", false, "rtspSource"},
  });
  auto c = controllerFor(srv);
  auto infos = c.listPathInfos();
  ASSERT_TRUE(infos) << infos.error().text;
  EXPECT_EQ(*infos, (std::vector<PathInfo>{{"cam1", true, "rtmpConn"},
                                           {"remote", true, "rtspSource"},
                                           {"cam2", false, "webRTCSession"},
                                           {"bare", true, ""},
                                           {"stuck", false, "rtspSource"}}));
  // Only cam1 and bare pass both conditions: remote fails on its source, cam2 on readiness, stuck
  // on both. An empty source type counts as local, since only "rtspSource" marks a pull.
  auto names = c.listPaths();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"cam1", "bare"}));
}

TEST(MediaMTXController, AddAndDeleteSendTheWireFormsAndIgnoreTheAnswer) {
  FakeMediaServer srv;
  // Stays in force for the whole test, so each successful addPath below also shows that an HTTP
  // refusal is not reported as an error.
  srv.setAddStatus(400);
  auto c = controllerFor(srv);
  ASSERT_TRUE(c.addPath("cam1", "rtsp://10.41.0.2:8554/cam1"));
  ASSERT_TRUE(c.addPath("live/gopro", "rtsp://10.41.0.2:8554/live/gopro"));
  ASSERT_TRUE(c.deletePath("cam1"));
  // Holds the characters that would end the path or the request line if sent raw. In the expected
  // target the space, ?, #, %, CR and LF are percent-encoded, while the colon stays, as a path
  // segment may hold one. The slash in live/gopro above also stays, as a separator.
  ASSERT_TRUE(c.addPath("a b?c#d%\r\nX: y", "rtsp://x"));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v3/config/paths/add/cam1");
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(reqs[0].body, R"({"source":"rtsp://10.41.0.2:8554/cam1","sourceProtocol":"tcp"})");
  EXPECT_EQ(reqs[1].target, "/v3/config/paths/add/live/gopro");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].target, "/v3/config/paths/delete/cam1");
  EXPECT_EQ(reqs[2].body, "");
  // A name from the network cannot add request lines or a query of its own.
  EXPECT_EQ(reqs[3].target, "/v3/config/paths/add/a%20b%3Fc%23d%25%0D%0AX:%20y");

  // Nor name another path than its own: a server resolves dot and empty segments.
  for (const char* name : {"", "..", "../../v3/config/paths/delete/cam1", "a/./b", "a//b", "/lead", "trail/"}) {
    // Refusal has to come before the request is built, for add and delete alike; the count after
    // the loop is therefore still the four requests sent above.
    EXPECT_FALSE(c.addPath(name, "rtsp://x")) << name;
    EXPECT_FALSE(c.deletePath(name)) << name;
  }
  EXPECT_EQ(srv.requests().size(), 4u) << "nothing is sent for a refused name";
}

TEST(MediaMTXController, OnlyTransportFailuresFail) {
  FakeMediaServer srv;
  srv.setPaths({{"cam1", true, "rtmpConn"}});

  // The answer is HTTP with a body that is no path list. Calls that need the body fail, while add
  // and delete are content with having been answered.
  srv.setMode(FakeMediaServer::Mode::GarbageBody);
  auto c = controllerFor(srv);
  EXPECT_FALSE(c.listPathInfos()) << "a body that does not decode is an error";
  EXPECT_FALSE(c.listPaths());
  EXPECT_TRUE(c.addPath("x", "rtsp://y")) << "the answer to an add is not read";
  EXPECT_TRUE(c.deletePath("x"));

  // Here the reply is not HTTP at all, so even the calls that ignore the answer have to fail.
  srv.setMode(FakeMediaServer::Mode::GarbageBytes);
  auto bad = c.addPath("x", "rtsp://y");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("malformed HTTP response"), std::string::npos) << bad.error().text;
  EXPECT_FALSE(c.deletePath("x"));
  EXPECT_FALSE(c.listPathInfos());

  // The delay is ten times the 200 ms limit of the second controller, so the timeout comes first
  // even on a slow machine.
  srv.setMode(FakeMediaServer::Mode::Slow, 2000ms);
  auto quick = controllerFor(srv, 200ms);
  auto slow = quick.listPathInfos();
  ASSERT_FALSE(slow);
  // The whole text is compared, in the wording of Go's HTTP client: method, quoted URL, then the
  // cause.
  EXPECT_EQ(slow.error().text, "Get \"" + srv.url() +
                                   "/v3/paths/list\": context deadline exceeded (Client.Timeout exceeded while "
                                   "awaiting headers)");
  EXPECT_FALSE(quick.addPath("x", "rtsp://y"));

  // Nothing listens on the port from here on, so the connection is refused at once and no timeout
  // has to pass.
  srv.stop();
  auto down = c.deletePath("cam1");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text, "Delete \"" + srv.url() + "/v3/config/paths/delete/cam1\": dial tcp 127.0.0.1:" +
                                   std::to_string(srv.port()) + ": connect: connection refused");
}

TEST(DecodePathList, FollowsTheReadingRules) {
  struct Case {
    std::string body;
    bool ok;
    std::vector<PathInfo> want;
  };
  // The accepted cases show that keys match in any letter case, that unknown keys are skipped,
  // that missing or null items mean an empty list, and that a missing ready means false. The
  // rejected ones show that a single value of the wrong type fails the whole answer and does not
  // just drop its entry.
  const Case cases[] = {
      {R"({"items":[{"NAME":"a","Ready":true,"source":{"TYPE":"rtspSource","id":"x"},"extra":[1]}]})", true,
       {{"a", true, "rtspSource"}}},
      {R"({"itemCount":0,"items":null})", true, {}},
      {R"({})", true, {}},
      {R"({"items":[{"name":"a","source":null}]})", true, {{"a", false, ""}}},
      {R"({"items":[{"name":"a","ready":"yes"}]})", false, {}},
      {R"({"items":[{"name":7}]})", false, {}},
      {R"({"items":[{"name":"a","source":"rtsp"}]})", false, {}},
      {R"({"items":{"name":"a"}})", false, {}},
      {R"([{"name":"a"}])", false, {}},
      {R"({"items":[)", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto r = decodePathList(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    // The value is read only when there is one; a wrong outcome was already reported by the check
    // above.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.body;
    }
  }
}

// Lists a path as ready from the n-th listing on; listings before can also fail.
class ScriptedLister : public PathInfoLister {
 public:
  // readyFrom counts listings from 1, so 4 means three listings that are not ready and then a
  // ready one.
  ScriptedLister(int readyFrom, bool failBefore) : readyFrom_(readyFrom), failBefore_(failBefore) {}
  Result<std::vector<PathInfo>> listPathInfos() const override {
    int n = ++calls_;
    // cam1 comes second, so a wait that looked only at the first entry would miss it.
    if (n >= readyFrom_) return std::vector<PathInfo>{{"other", true, ""}, {"cam1", true, "rtspSource"}};
    if (failBefore_) return fail("connection refused");
    // cam10 is ready and begins with cam1, so a wait that matched on a prefix would end too early.
    return std::vector<PathInfo>{{"cam1", false, "rtspSource"}, {"cam10", true, ""}};
  }
  int calls() const { return calls_; }

 private:
  int readyFrom_;
  bool failBefore_;
  // Mutable because the interface makes listing const, yet each call has to be counted.
  mutable std::atomic<int> calls_{0};
};

TEST(WaitPathReady, ReturnsAtTheFirstReadyListing) {
  ScriptedLister lister(4, false);
  EXPECT_TRUE(waitPathReady(lister, "cam1", 10s, 1ms));
  EXPECT_EQ(lister.calls(), 4);

  ScriptedLister failing(3, true);
  EXPECT_TRUE(waitPathReady(failing, "cam1", 10s, 1ms)) << "failed listings only count as not ready";
  EXPECT_EQ(failing.calls(), 3);

  // A million listings cannot happen within 50 ms at a 5 ms poll, so only the timeout can end this
  // wait. The count has just a lower bound because the real number depends on scheduling.
  ScriptedLister never(1000000, false);
  EXPECT_FALSE(waitPathReady(never, "cam1", 50ms, 5ms));
  EXPECT_GE(never.calls(), 2);

  ScriptedLister once(1000000, true);
  EXPECT_FALSE(waitPathReady(once, "cam1", 0s, 1s));
  EXPECT_EQ(once.calls(), 1) << "the path is listed at least once";

  // The stop is requested before the wait begins. With an hour for both timeout and poll, a wait
  // that ignored the token would hang the test.
  std::stop_source stop;
  stop.request_stop();
  ScriptedLister stopped(1000000, false);
  EXPECT_FALSE(waitPathReady(stopped, "cam1", 1h, 1h, stop.get_token()));
}

TEST(WaitPathReady, AgainstTheServer) {
  FakeMediaServer srv;
  auto c = controllerFor(srv);
  srv.setPaths({{"cam1", false, "rtspSource"}});
  // Turns the path ready only after three listings, so the wait has to get through real "not
  // ready" answers first.
  std::jthread flip([&] {
    if (testing::waitUntil([&] { return srv.listCount() >= 3; })) srv.setPath({"cam1", true, "rtspSource"});
  });
  EXPECT_TRUE(waitPathReady(c, "cam1", 10s, 5ms));
  srv.stop();
  // The path was ready a moment ago, but the stopped server can no longer say so: each wait goes
  // by fresh listings and keeps no earlier result.
  EXPECT_FALSE(waitPathReady(c, "cam1", 30ms, 5ms));
}

TEST(ReapStalePaths, GracePeriodAcrossTicks) {
  // The starting value is arbitrary; only differences between readings matter.
  const MonoTime t0 = MonoTime(1000s);
  const Duration grace = 30s;
  ReaperMemory mem;
  // Both paths are not ready, but pub is published here and not pulled, so it must not show up in
  // any result.
  const std::vector<PathInfo> stuck{{"pull", false, "rtspSource"}, {"pub", false, "rtmpConn"}};

  EXPECT_TRUE(reapStalePaths(stuck, mem, t0, grace).empty());
  EXPECT_TRUE(reapStalePaths(stuck, mem, t0 + 10s, grace).empty());
  EXPECT_TRUE(reapStalePaths(stuck, mem, t0 + 29s, grace).empty()) << "29.999s short of the grace";
  // The limit is inclusive: first seen at 1000 s, the path is reaped at 1030 s, exactly 30 s
  // later.
  EXPECT_EQ(reapStalePaths(stuck, mem, t0 + 30s, grace), std::vector<std::string>{"pull"});
  EXPECT_TRUE(mem.empty()) << "a reaped path is forgotten";

  // Ready at one tick: forgotten; a later drop starts the count anew.
  ReaperMemory mem2;
  reapStalePaths(stuck, mem2, t0, grace);
  // Had the first sighting at t0 survived this ready tick, the path would be reaped at t0 + 30s.
  // Instead the memory then holds t0 + 30s as the new start.
  reapStalePaths({{"pull", true, "rtspSource"}}, mem2, t0 + 20s, grace);
  EXPECT_TRUE(mem2.empty());
  EXPECT_TRUE(reapStalePaths(stuck, mem2, t0 + 30s, grace).empty());
  EXPECT_EQ(mem2.at("pull"), t0 + 30s);

  // Gone from the list and back: a new grace period.
  ReaperMemory mem3;
  reapStalePaths(stuck, mem3, t0, grace);
  // Being absent also clears the memory. The path returns at t0 + 40s, is still within its grace
  // then, and is due at t0 + 70s.
  reapStalePaths({}, mem3, t0 + 10s, grace);
  EXPECT_TRUE(mem3.empty());
  EXPECT_TRUE(reapStalePaths(stuck, mem3, t0 + 40s, grace).empty());
  EXPECT_EQ(reapStalePaths(stuck, mem3, t0 + 70s, grace), std::vector<std::string>{"pull"});

  // Never a path that is not pulled, ready or not; results keep list order.
  ReaperMemory mem4;
  // b stands before a to show that results follow the list, neither sorted nor in the order of the
  // unordered memory map.
  const std::vector<PathInfo> many{{"b", false, "rtspSource"}, {"x", false, ""}, {"a", false, "rtspSource"}};
  reapStalePaths(many, mem4, t0, grace);
  EXPECT_EQ(reapStalePaths(many, mem4, t0 + 1h, grace), (std::vector<std::string>{"b", "a"}));
}

TEST(PathReaper, DeletesStuckPullsAndLogsFailures) {
  FakeMediaServer srv;
  srv.setPaths({{"stuck", false, "rtspSource"}, {"fine", true, "rtspSource"}, {"mine", false, "rtmpConn"}});
  FakeClock clock;
  const Env env = testing::envWithClock(clock);
  // The loop ticks every 5 ms of real time, but the grace is measured on the fake clock, so 30 s
  // pass only when the test says so.
  MediaMTXController c(MediaMTXControllerOptions{.apiURL = srv.url(), .env = &env});
  testing::LogCapture logs;
  {
    std::jthread reaper([&](std::stop_token st) { c.runPathReaper(st, 5ms, 30s); });
    ASSERT_TRUE(testing::waitUntil([&] { return srv.listCount() >= 2; })) << "the reaper never listed twice";
    // The wall clock being set ahead is no time passing: nothing is reaped for it.
    clock.stepWall(1h);
    // Read after the step, so the two further listings awaited next reach the server after the
    // wall clock has moved.
    const int listed = srv.listCount();
    ASSERT_TRUE(testing::waitUntil([&] { return srv.listCount() >= listed + 2; })) << "the reaper stopped listing";
    for (const auto& r : srv.requests()) EXPECT_NE(r.method, "DELETE") << "reaped on a wall-clock step: " << r.target;
    // Moves the clock by exactly the grace, which is enough because the limit is inclusive.
    clock.advance(30s);
    ASSERT_TRUE(testing::waitUntil([&] { return logs.contains("[REAPER] deleted leaked rtspSource path stuck (not-ready > 30s)"); }))
        << "the stuck pull was not deleted";
  }
  // The reaper has been joined by now, so the request list is final. Of the three paths, fine is
  // ready and mine is not pulled, which leaves only stuck to delete.
  for (const auto& r : srv.requests())
    if (r.method == "DELETE") {
      EXPECT_EQ(r.target, "/v3/config/paths/delete/stuck");
    }

  srv.setPaths({{"stuck2", false, "rtspSource"}});
  srv.setFailDeletes(true);
  {
    // With a grace of 0 s the path is due without the clock moving.
    std::jthread reaper([&](std::stop_token st) { c.runPathReaper(st, 5ms, 0s); });
    ASSERT_TRUE(testing::waitUntil([&] { return logs.contains("[REAPER] failed to delete stale MediaMTX path stuck2: Delete \""); }))
        << "a failed deletion was not logged";
  }
}

TEST(HealthCheck, RecordsOnlyAnUnresponsiveAPI) {
  FakeMediaServer srv;
  AuditBuffer audit;
  const Env env = testing::envWithAudit(audit);
  MediaMTXController c(MediaMTXControllerOptions{.apiURL = srv.url(), .env = &env});
  {
    std::jthread health([&](std::stop_token st) { c.runHealthCheck(st, 5ms); });
    // Set while the loop may already be running; a first check that still gets the normal answer
    // counts as a live server too.
    srv.setMode(FakeMediaServer::Mode::GarbageBody);  // any answer is a live server
    ASSERT_TRUE(testing::waitUntil([&] { return srv.listCount() >= 3; }));
  }
  EXPECT_TRUE(audit.getEvents().empty());

  srv.stop();
  {
    std::jthread health([&](std::stop_token st) { c.runHealthCheck(st, 5ms); });
    ASSERT_TRUE(testing::waitUntil([&] { return !audit.getEvents().empty(); })) << "no audit event for a dead API";
  }
  // Only the first event is examined, since a loop that runs on against a dead server may add
  // more.
  auto e = audit.getEvents().front();
  EXPECT_EQ(e.service, "MediaMTX");
  EXPECT_EQ(e.level, "error");
  EXPECT_EQ(e.message, "API Unresponsive");
}

TEST(HealthCheck, StopSignalCutsAHangingRequestShort) {
  FakeMediaServer srv;
  srv.setMode(FakeMediaServer::Mode::Slow, 60000ms);
  AuditBuffer audit;
  const Env env = testing::envWithAudit(audit);
  // Neither the one-hour timeout nor the server's 60 s delay can end the request in the time of
  // this test, which leaves the stop signal as the only way out.
  MediaMTXController c(MediaMTXControllerOptions{.apiURL = srv.url(), .timeout = 1h, .env = &env});
  std::atomic<bool> returned{false};
  std::stop_source stop;
  // Uses a separate stop source so that the test can request the stop and watch the flag while the
  // thread object still exists. With the jthread's own destructor, a hang would show only as a
  // join that never ends.
  std::jthread health([&] {
    c.runHealthCheck(stop.get_token(), 1ms);
    returned = true;
  });
  // Makes sure a request has reached the server, so the stop hits it in flight and not between two
  // ticks.
  ASSERT_TRUE(testing::waitUntil([&] { return srv.requests().size() >= 1; }));
  stop.request_stop();
  EXPECT_TRUE(testing::waitUntil([&] { return returned.load(); })) << "the health loop outlived the stop signal";
  EXPECT_TRUE(audit.getEvents().empty()) << "shutdown is not an unresponsive API";
}

}  // namespace
}  // namespace velorand
