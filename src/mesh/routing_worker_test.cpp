/*
 * Checks routing from a registry record to the request the media server receives. Most tests call
 * handleRoute directly on a Rig, which joins a real registry, watcher and controller to a fake
 * HTTP server, and then compare three traces: the POSTs recorded by the server, the watcher's
 * table and the captured log. The queue test runs the worker on its own thread, the PrepareStream
 * tests replace the media server with a counting lister, and the last test sends a real discovery
 * announcement over loopback.
 */
#include "mesh/routing_worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/gotext.h"
#include "mesh/discovery_engine.h"
#include "testing/fake_media_server.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;
using testing::FakeMediaServer;
using testing::LogCapture;
using testing::TempDir;
using testing::waitUntil;

const std::string kFixtures = VELORAND_FIXTURES;

// Keeps only the POSTs, which are the path adds here, so that the DELETE sent by a reroute does
// not disturb the counts.
std::vector<FakeMediaServer::Request> adds(const FakeMediaServer& srv) {
  std::vector<FakeMediaServer::Request> out;
  for (const auto& r : srv.requests())
    if (r.method == "POST") out.push_back(r);
  return out;
}

// Everything one RoutingWorker needs, in an order that matters: dir exists before the watcher's
// script is written into it, and srv before mtx asks for its URL. worker comes last, so it is
// destroyed first and joins its re-queue threads while the channels they use still exist.
struct Rig {
  TempDir dir;
  FakeMediaServer srv;
  StreamRegistry reg;
  MeshWatcher watcher;
  MediaMTXController mtx{MediaMTXControllerOptions{.apiURL = srv.url()}};
  Channel<std::string> requests, reroutes;
  // A non-empty table becomes an executable script that prints it in place of batctl; an empty one
  // names a file that was never written. Next hops are turned into addresses by the ARP fixture.
  // The 20 ms re-queue delay replaces the default of 2 seconds to keep the reroute test short.
  explicit Rig(const std::string& batctlTable = "", bool emu = false)
      : watcher(MeshWatcherOptions{.batctlPath = batctlTable.empty() ? (dir.path() / "absent-batctl").string()
                                                                    : dir.write("batctl", "#!/bin/sh\ncat <<'E'\n" + batctlTable + "E\n", true).string(),
                                   .arpPath = kFixtures + "/arp/arp.txt"}),
        worker(requests, reg, watcher, mtx, reroutes, RoutingOptions{.emu = emu, .requeueDelay = 20ms}) {}
  RoutingWorker worker;
};

TEST(Routing, PullsFromTheRecordedAddressWithoutAskingTheMesh) {
  Rig rig;
  LogCapture logs;
  rig.reg.addOrUpdate(Stream{.id = "cam1", .sourceNode = "beta", .sourceMAC = "aa:bb:cc:dd:ee:02", .sourceIP = "10.41.0.2", .tq = 180});
  rig.worker.handleRoute("cam1");
  auto a = adds(rig.srv);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].target, "/v3/config/paths/add/cam1");
  EXPECT_EQ(a[0].body, R"({"source":"rtsp://10.41.0.2:8554/cam1","sourceProtocol":"tcp"})");
  EXPECT_TRUE(logs.contains("[ROUTING] Attempting to route cam1 from beta (aa:bb:cc:dd:ee:02)"));
  EXPECT_TRUE(logs.contains("[ROUTING] Pulling cam1 from rtsp://10.41.0.2:8554/cam1"));
  EXPECT_TRUE(logs.contains("Successfully routed and pulled stream cam1"));
  // This rig has no batctl to run, so a question to the mesh would fail and leave a line with
  // these words.
  EXPECT_FALSE(logs.contains("next hop")) << "the mesh was asked although the address was known";
  auto watched = rig.watcher.watched();
  EXPECT_EQ(watched["cam1"].destinationMAC, "aa:bb:cc:dd:ee:02");
  EXPECT_EQ(watched["cam1"].lastTQ, 180);
}

TEST(Routing, FindsTheAddressThroughTheMeshWhenNoneIsRecorded) {
  Rig rig(" * aa:bb:cc:dd:ee:09 0.5s (201) aa:bb:cc:dd:ee:03 [wlan0]\n");
  LogCapture logs;
  // MAC known: next hop from the originator table, address from the ARP table.
  rig.reg.addOrUpdate(Stream{.id = "viaMac", .sourceNode = "gamma", .sourceMAC = "aa:bb:cc:dd:ee:09"});
  rig.worker.handleRoute("viaMac");
  // No MAC: the first question fails (logged), the holder's name is an address and is used directly.
  rig.reg.addOrUpdate(Stream{.id = "viaName", .sourceNode = "10.0.0.9"});
  rig.worker.handleRoute("viaName");
  // Nothing resolves.
  rig.reg.addOrUpdate(Stream{.id = "lost", .sourceNode = "delta", .sourceMAC = "aa:bb:cc:dd:ee:77"});
  rig.worker.handleRoute("lost");

  auto a = adds(rig.srv);
  // Two adds for three requests: lost returns before the media server is asked, because neither
  // its MAC nor its node name leads to an address.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].body, R"({"source":"rtsp://10.41.0.3:8554/viaMac","sourceProtocol":"tcp"})");
  EXPECT_EQ(a[1].body, R"({"source":"rtsp://10.0.0.9:8554/viaName","sourceProtocol":"tcp"})");
  auto w = rig.watcher.watched();
  EXPECT_EQ(w["viaMac"].lastTQ, 201);
  // Without a MAC the watch is keyed to the node name, so the field holds an address here.
  EXPECT_EQ(w["viaName"].destinationMAC, "10.0.0.9");
  EXPECT_EQ(w["viaName"].lastTQ, 255);
  EXPECT_FALSE(w.contains("lost"));
  EXPECT_TRUE(logs.contains("[ROUTING] Failed to get next hop for : empty MAC address"));
  EXPECT_TRUE(logs.contains("[ROUTING] Failed to get next hop for aa:bb:cc:dd:ee:77: node aa:bb:cc:dd:ee:77 not found in topology"));
  EXPECT_TRUE(logs.contains("[ROUTING] CRITICAL: Could not resolve IP for stream lost"));
}

// Takes requests through the early returns of handleRoute one by one, with one that goes through
// in between to show that only the holder named self counts as local.
TEST(Routing, RequestsThatEndEarly) {
  Rig rig;
  LogCapture logs;
  rig.reg.addOrUpdate(Stream{.id = "mine", .sourceNode = "self"});
  rig.reg.addOrUpdate(Stream{.id = "phone", .sourceNode = "LOCAL-CLIENT", .sourceIP = "192.168.1.50"});
  rig.worker.handleRoute("");
  rig.worker.handleRoute("nope");
  rig.worker.handleRoute("mine");
  rig.worker.handleRoute("phone");  // a client's stream is pulled like a remote one
  // The two blanks are right: the empty id is printed between them.
  EXPECT_TRUE(logs.contains("[ROUTING] Stream  not found in registry"));
  EXPECT_TRUE(logs.contains("[ROUTING] Stream nope not found in registry"));
  EXPECT_TRUE(logs.contains("[ROUTING] Stream mine is local, ignoring pull request"));
  auto a = adds(rig.srv);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].target, "/v3/config/paths/add/phone");

  // Stopped only after the earlier adds were counted. The address is known, so the request gets as
  // far as addPath and fails there, before the watch is set.
  rig.srv.stop();
  rig.reg.addOrUpdate(Stream{.id = "down", .sourceNode = "beta", .sourceIP = "10.0.0.2"});
  rig.worker.handleRoute("down");
  EXPECT_TRUE(logs.contains("[ROUTING] MediaMTX AddPath failed: Post \""));
  EXPECT_FALSE(rig.watcher.watched().contains("down"));
}

// Checks that an id stays one path on the holder's server. The percent sign is escaped as well:
// 100% becomes 100%25, and %2e%2e/x becomes %252e%252e/x, which decodes once to the literal text
// and not to two dots. Ids with an empty or dot segment are refused altogether, since escaping
// would not change them.
TEST(Routing, IdsFromTheNetworkCannotMoveThePullElsewhere) {
  struct Case {
    std::string id;
    std::string source;  // the URL the media server is told to pull; empty: nothing is sent
  } cases[] = {
      {"cam1", "rtsp://10.0.0.2:8554/cam1"},
      {"live/gopro", "rtsp://10.0.0.2:8554/live/gopro"},  // the media server's nested paths
      {"cam?x=1", "rtsp://10.0.0.2:8554/cam%3Fx=1"},
      {"cam#frag", "rtsp://10.0.0.2:8554/cam%23frag"},
      {"a b", "rtsp://10.0.0.2:8554/a%20b"},
      {"100%", "rtsp://10.0.0.2:8554/100%25"},
      {"%2e%2e/x", "rtsp://10.0.0.2:8554/%252e%252e/x"},
      {"cam\r\nX", "rtsp://10.0.0.2:8554/cam%0D%0AX"},
      {"@evil.example:80/x", "rtsp://10.0.0.2:8554/@evil.example:80/x"},  // after the port's "/": path, not host
      {"../etc", ""},
      {"a/../b", ""},
      {"./cam", ""},
      {"cam/.", ""},
      {"a//b", ""},
      {"/cam", ""},
      {"cam/", ""},
  };
  for (bool emu : {false, true}) {  // emulation mode sends nothing, but must not watch a refused id either
    // A fresh rig for each mode, so that the watches and requests of the first pass cannot satisfy
    // the checks of the second.
    Rig rig("", emu);
    LogCapture logs;
    for (auto& c : cases) {
      SCOPED_TRACE((emu ? "emulation, " : "") + c.id);
      rig.reg.addOrUpdate(Stream{.id = c.id, .sourceNode = "beta", .sourceIP = "10.0.0.2"});
      // The server keeps the requests of all earlier cases, so each case is judged by the growth
      // of the list and not by its length.
      const size_t before = adds(rig.srv).size();
      rig.worker.handleRoute(c.id);
      auto a = adds(rig.srv);
      if (c.source.empty()) {
        EXPECT_EQ(a.size(), before) << "the media server was asked to pull";
        // The refused id is logged in quoted form, so the check has to quote it the same way.
        EXPECT_TRUE(logs.contains("[ROUTING] Stream " + quote(c.id) + " names no media server path, not pulled"));
        EXPECT_FALSE(logs.contains("[ROUTING] Pulling " + c.id + " from"));
        EXPECT_FALSE(rig.watcher.watched().contains(c.id));
        continue;
      }
      EXPECT_TRUE(logs.contains("[ROUTING] Pulling " + c.id + " from " + c.source));
      EXPECT_TRUE(rig.watcher.watched().contains(c.id));
      if (emu) {
        EXPECT_EQ(a.size(), 0u);
        continue;
      }
      ASSERT_EQ(a.size(), before + 1);
      EXPECT_EQ(a.back().body, R"({"source":")" + c.source + R"(","sourceProtocol":"tcp"})");
    }
  }
}

// Emulation leaves out only the call to the media server: the address is still settled, the pull
// logged and the watch set with the record's TQ of 50.
TEST(Routing, EmulationModeSendsNothing) {
  Rig rig("", true);
  LogCapture logs;
  rig.reg.addOrUpdate(Stream{.id = "cam1", .sourceNode = "beta", .sourceIP = "10.0.0.2", .tq = 50});
  rig.worker.handleRoute("cam1");
  EXPECT_TRUE(rig.srv.requests().empty());
  EXPECT_TRUE(logs.contains("[ROUTING] Pulling cam1 from rtsp://10.0.0.2:8554/cam1"));
  EXPECT_TRUE(logs.contains("Successfully routed and pulled stream cam1"));
  EXPECT_EQ(rig.watcher.watched()["cam1"].lastTQ, 50);
}

TEST(Routing, WorkerServesBothQueuesAndRequeuesReroutes) {
  Rig rig;
  LogCapture logs;
  rig.reg.addOrUpdate(Stream{.id = "cam1", .sourceNode = "beta", .sourceIP = "10.0.0.2"});
  // Declared after rig, so when an ASSERT returns early the thread is stopped and joined before
  // the queues it reads are destroyed.
  std::jthread worker([&](std::stop_token st) { rig.worker.run(st); });

  ASSERT_TRUE(rig.requests.sendFor("cam1", 5s)) << "the worker did not take a route request";
  ASSERT_TRUE(waitUntil([&] { return adds(rig.srv).size() == 1; }));
  ASSERT_TRUE(rig.reroutes.sendFor("cam1", 5s)) << "the worker did not take a reroute";
  // The second add can only come from the full round: the reroute is taken, the path deleted, the
  // delay passes and the id goes through the request queue to handleRoute again.
  ASSERT_TRUE(waitUntil([&] { return adds(rig.srv).size() == 2; })) << "the reroute was not re-queued";
  bool deleted = false;
  for (const auto& r : rig.srv.requests()) deleted |= r.method == "DELETE" && r.target == "/v3/config/paths/delete/cam1";
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(logs.contains("[ROUTING] Rerouting stream cam1 (unwatch + delete MediaMTX path + requeue)"));

  // Left the registry meanwhile: the re-queued request finds nothing.
  ASSERT_TRUE(rig.reroutes.sendFor("gone", 5s));
  ASSERT_TRUE(waitUntil([&] { return logs.contains("[ROUTING] Stream gone not found in registry"); }));

  // With the worker joined nobody receives any more. The token passed below is already stopped, so
  // the stop callback in the re-queue task fires as it is constructed and the task ends without
  // sending; otherwise the rig's destructor would wait for it forever.
  worker.request_stop();
  worker.join();
  // A reroute whose re-queue can never be taken still ends with the worker.
  rig.worker.handleReroute("cam1", worker.get_stop_token());
}

// Lists the path as ready from the given listing on.
class CountingLister : public PathInfoLister {
 public:
  // The call counter is raised before it is compared, so 1 means ready at the first call and 3
  // means two empty listings first.
  explicit CountingLister(int readyFrom) : readyFrom_(readyFrom) {}
  Result<std::vector<PathInfo>> listPathInfos() const override {
    if (++calls >= readyFrom_) return std::vector<PathInfo>{{"cam1", true, "rtspSource"}};
    return std::vector<PathInfo>{};
  }
  mutable std::atomic<int> calls{0};

 private:
  int readyFrom_;
};

TEST(PrepareStream, LocalStreamsNeedNothing) {
  StreamRegistry reg;
  Channel<std::string> requests;  // nobody receives: touching it would take the hand-off time
  CountingLister lister(1);
  LogCapture logs;
  StreamPreparer p(reg, "alpha", requests, lister, PrepareOptions{.handoff = 1h});
  reg.addOrUpdate(Stream{.id = "a", .sourceNode = "self"});
  // The preparer is named alpha, so a record that carries the node's own name is as local as one
  // marked self.
  reg.addOrUpdate(Stream{.id = "b", .sourceNode = "alpha"});
  p.prepareStream("a");
  p.prepareStream("b");
  p.prepareStream("unknown");
  EXPECT_EQ(lister.calls, 0);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(PrepareStream, HandsTheIDToTheWorkerAndWaitsForThePath) {
  StreamRegistry reg;
  reg.addOrUpdate(Stream{.id = "cam1", .sourceNode = "beta", .sourceIP = "10.0.0.2"});
  Channel<std::string> requests;
  LogCapture logs;

  // Plays the routing worker's part: without a receiver the hand-off would run into its time limit
  // and log the busy line that must not appear.
  std::jthread taker([&](std::stop_token st) { EXPECT_EQ(requests.recv(st).value_or(""), "cam1"); });
  CountingLister ready(3);
  StreamPreparer(reg, "alpha", requests, ready, PrepareOptions{.poll = 1ms}).prepareStream("cam1");
  // Exactly three: two empty listings, then the ready one, after which polling stops.
  EXPECT_EQ(ready.calls, 3);
  EXPECT_FALSE(logs.contains("CloudEgress"));

  // Nobody takes the id: "busy", and the path is still waited for.
  CountingLister never(1000000);
  StreamPreparer(reg, "alpha", requests, never, PrepareOptions{.handoff = 20ms, .readyTimeout = 30ms, .poll = 1ms})
      .prepareStream("cam1");
  EXPECT_TRUE(logs.contains("[CloudEgress] routing busy; cam1 not requested"));
  EXPECT_TRUE(logs.contains("[CloudEgress] cam1 from beta not ready after 30ms"));
  EXPECT_GT(never.calls, 1);
}

TEST(RoutingEndToEnd, LearnedStreamIsPulledFromItsHolder) {
  // Node A announces camA over loopback; node B learns it and routes it to its own media server.
  FakeMediaServer srvA, srvB;
  srvA.setPaths({{"camA", true, "rtmpConn"}});
  StreamRegistry regA, regB;
  MediaMTXController mtxA(MediaMTXControllerOptions{.apiURL = srvA.url()}), mtxB(MediaMTXControllerOptions{.apiURL = srvB.url()});
  MeshWatcher watcherA, watcherB(MeshWatcherOptions{.batctlPath = "/nonexistent/batctl"});
  // The engines are shown no network interfaces, so the test does not depend on those of the
  // machine; A finds B through the port given in simPeers.
  Env noIfs = Env::system();
  noIfs.interfaces = [] { return Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); };
  // Ports: B listens on a free one; A listens on another and sends to B.
  int portA = 0, portB = 0;
  {
    // Both sockets are open at the same time, so the system has to give them different ports. They
    // close at the end of the block, which frees the ports for the engines.
    Fd a(::socket(AF_INET, SOCK_DGRAM, 0)), b(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in x{};
    x.sin_family = AF_INET;
    x.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof x;
    ::bind(a.get(), reinterpret_cast<sockaddr*>(&x), sizeof x);
    ::getsockname(a.get(), reinterpret_cast<sockaddr*>(&x), &len);
    portA = ntohs(x.sin_port);
    // getsockname has just written the first port into x; without this reset b would ask for the
    // port that a still holds.
    x.sin_port = 0;
    ::bind(b.get(), reinterpret_cast<sockaddr*>(&x), sizeof x);
    ::getsockname(b.get(), reinterpret_cast<sockaddr*>(&x), &len);
    portB = ntohs(x.sin_port);
  }
  DiscoveryEngine a(regA, mtxA, watcherA,
                    DiscoveryOptions{.nodeName = "alpha", .nodeMAC = "02:00:00:00:00:0a", .udpPort = portA,
                                     .simPeers = std::to_string(portB), .announceInterval = 20ms, .env = &noIfs});
  DiscoveryEngine b(regB, mtxB, watcherB,
                    DiscoveryOptions{.nodeName = "beta", .nodeMAC = "02:00:00:00:00:0b", .udpPort = portB,
                                     .announceInterval = 1h, .env = &noIfs});
  Channel<std::string> requests, reroutes;
  RoutingWorker worker(requests, regB, watcherB, mtxB, reroutes);
  // The three threads are declared after the engines, the worker and the channels, so they are
  // stopped and joined before anything they use goes away.
  std::jthread ta([&](std::stop_token st) { a.run(st); });
  std::jthread tb([&](std::stop_token st) { b.run(st); });
  std::jthread tw([&](std::stop_token st) { worker.run(st); });

  ASSERT_TRUE(waitUntil([&] { return regB.get("camA") != nullptr; })) << "B never heard A's stream";
  ASSERT_TRUE(requests.sendFor("camA", 5s));
  ASSERT_TRUE(waitUntil([&] { return adds(srvB).size() == 1; })) << "B's media server was not asked to pull";
  // Port 8554 is fixed by handleRoute. Nothing has to listen there, because the fake server only
  // records what it was told to pull.
  EXPECT_EQ(adds(srvB)[0].body, R"({"source":"rtsp://127.0.0.1:8554/camA","sourceProtocol":"tcp"})");
}

}  // namespace
}  // namespace velorand
