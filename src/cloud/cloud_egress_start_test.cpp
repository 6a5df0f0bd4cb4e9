/*
 * Runs runCloudEgress on a thread of its own against a signalling server in Node, with shell
 * scripts in place of batctl and ping. Tests steer it from outside by changing the registry, the
 * gateway mode, the server's behaviour or the stop source. They judge it by what viewers receive,
 * by the server's list of connections and by captured log lines. Since the egress works
 * concurrently, most checks poll with a time limit. The CoT test adds a multicast socket on the
 * loopback interface that plays the mesh.
 */
#include "cloud/cloud_egress_start.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "cloud/signaling_server_test_util.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;
using testing::jsonString;
using testing::NodeSignalingServer;
using testing::waitUntil;
namespace json = boost::json;

// For /proc/self/fd the count includes the descriptor opened for the listing itself; it is there
// in each call, so two counts stay comparable.
size_t countEntries(const char* dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Stream id lists of every catalog the viewer received, oldest first, and whether each verified.
std::vector<std::pair<std::vector<std::string>, bool>> catalogs(NodeSignalingServer& s, const std::string& viewer) {
  std::vector<std::pair<std::vector<std::string>, bool>> out;
  for (const auto& r : s.inbox(viewer)) {
    const auto& o = r.as_object();
    // Inbox entries without a payload are passed over first, as at("payload") would throw on them.
    if (!o.contains("payload") || jsonString(o.at("payload"), "type") != "advertiseStreams") continue;
    std::vector<std::string> ids;
    for (const auto& e : o.at("payload").as_object().at("streams").as_array()) ids.push_back(jsonString(e, "id"));
    const auto* ok = o.if_contains("provOk");
    // A missing provOk counts as not verified, so an unsigned catalog comes out as false.
    out.emplace_back(ids, ok && ok->is_bool() && ok->as_bool());
  }
  return out;
}

// Holds everything the egress thread refers to. opts_, tuning_ and registry_ are reached by that
// thread through this object, so a test sets its options before start() and changes just the
// registry, the server or the mode file afterwards.
class EgressStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still leads to TearDown(), which then finds no thread to join.
    if (auto why = NodeSignalingServer::unavailable()) GTEST_SKIP() << *why;
    server_.start();
    gw("server");
    // The script reads gw.txt at each call, so gw() can switch the gateway mode while the egress
    // runs.
    opts_.probe.batctl = dir_.write("batctl", "#!/bin/sh\ncat " + (dir_.path() / "gw.txt").string() + "\n", true);
    // Ping succeeds throughout, which leaves eligibility to the gateway mode.
    opts_.probe.ping = dir_.write("ping", "#!/bin/sh\nexit 0\n", true);
    opts_.producerKeyPath = (dir_.path() / "producer.seed").string();
    opts_.joinLimit = 2s;
    opts_.joinRetryWait = 100ms;
    opts_.reconnectWait = 20ms;
    opts_.watchInterval = 20ms;
    // Sets the election period: a tick each 50 ms in place of the usual seconds.
    tuning_.reAdvertiseDebounceMs = 50;
  }
  void TearDown() override { stopEgress(); }

  void gw(const std::string& mode) { dir_.write("gw.txt", mode + "\n"); }

  void start(bool video, bool cot = false, std::string url = "") {
    if (url.empty()) url = server_.url();
    egress_ = std::jthread([this, video, cot, url] {
      // The token comes from stop_, not from the jthread, so joining without a request on stop_
      // first would hang.
      runCloudEgress(stop_.get_token(),
                     {.registry = registry_,
                      .wsURL = url,
                      .network = testing::kTestNetwork,
                      .password = testing::kTestPassword,
                      .tuning = tuning_,
                      .videoEgress = video,
                      .cotBridge = cot},
                     opts_);
      returned_ = true;
    });
  }
  // May be called twice: a second request changes nothing and a joined thread is no longer
  // joinable. Tests that stop the egress themselves rely on this, as TearDown() calls it again.
  void stopEgress() {
    stop_.request_stop();
    if (egress_.joinable()) egress_.join();
  }

  // Ids of the service's open connections.
  std::vector<std::string> openConns() {
    std::vector<std::string> out;
    auto s = server_.state();
    // The state may have no connection list, which counts as none open. Connections whose network
    // is still null are left out below.
    if (!s.contains("conns")) return out;
    for (const auto& c : s["conns"].as_array())
      if (c.as_object().at("open").as_bool() && !c.as_object().at("network").is_null())
        out.push_back(jsonString(c, "id"));
    return out;
  }

  testing::TempDir dir_;
  NodeSignalingServer server_;
  StreamRegistry registry_;
  MeshTuning tuning_;
  CloudEgressOptions opts_;
  // Cannot be rearmed once fired, so a test that starts the egress again assigns a new source
  // first.
  std::stop_source stop_;
  std::atomic<bool> returned_ = false;
  // Declared last and so destroyed first, before the members its thread uses.
  std::jthread egress_;
};

// Follows one connection through a first catalog, a change, a withdrawal, a return, a late viewer
// and two pulls.
TEST_F(EgressStartTest, AdvertisesFollowsEligibilityAndValidatesPulls) {
  testing::LogCapture logs;
  server_.addViewer("viewer-1");
  registry_.addOrUpdate(Stream{.id = "cam1", .sourceNode = "self", .status = "Live"});
  // Expected to stay out of the catalogs: the first wait accepts a list of cam1 alone.
  registry_.addOrUpdate(Stream{.id = "node:aa", .sourceNode = "n2"});
  start(true);

  using Cats = std::vector<std::pair<std::vector<std::string>, bool>>;
  // Gives an empty list both for a withdrawal and when nothing has arrived, so a caller waiting
  // for an empty catalog must also check how many came.
  auto last = [&] {
    auto c = catalogs(server_, "viewer-1");
    return c.empty() ? std::pair<std::vector<std::string>, bool>{} : c.back();
  };
  ASSERT_TRUE(waitUntil([&] { return last().first == std::vector<std::string>{"cam1"}; }, 10s))
      << "no catalog reached the viewer\n" << server_.log();
  EXPECT_TRUE(last().second) << "catalog signature did not verify in Node";
  EXPECT_TRUE(logs.contains("[CloudEgress] producer identity "));
  EXPECT_TRUE(logs.contains("(signing advertisements)"));
  auto conns = openConns();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(logs.contains("[CloudEgress] connected as " + conns[0] +
                            " to network \"mesh-net\" (video egress true, CoT bridge false)"));

  registry_.addOrUpdate(Stream{.id = "cam0", .sourceNode = "self"});
  ASSERT_TRUE(waitUntil([&] { return last().first == std::vector<std::string>{"cam0", "cam1"}; }, 10s))
      << "changed catalog not advertised";

  gw("off");  // no longer the gateway: one withdrawal
  // Three catalogs are the least possible here: cam1, then cam0 with cam1, then the empty one.
  ASSERT_TRUE(waitUntil([&] { return last().first.empty() && catalogs(server_, "viewer-1").size() >= 3; }, 10s))
      << "no withdrawal";
  gw("server");
  ASSERT_TRUE(waitUntil([&] { return last().first.size() == 2; }, 10s)) << "no catalog after eligibility came back";
  Cats seen = catalogs(server_, "viewer-1");
  int withdrawals = 0;
  // Adds one for each empty catalog. The egress ticked on while the mode was off, so a sum of 1
  // shows the withdrawal was not repeated.
  for (const auto& c : seen) withdrawals += c.first.empty();
  EXPECT_EQ(withdrawals, 1);

  // The streams have not changed, yet a viewer that joins now must find both of them in its first
  // catalog.
  server_.addViewer("late");
  ASSERT_TRUE(waitUntil([&] { return !catalogs(server_, "late").empty(); }, 10s)) << "late joiner got no catalog";
  EXPECT_EQ(catalogs(server_, "late")[0].first, (std::vector<std::string>{"cam0", "cam1"}));

  // One pull goes to the connection's own id and one to all. The second names no
  // originatingPeerId, yet its log line must still give viewer-1 as the requester.
  server_.viewerSend("viewer-1", conns[0], {{"type", "pullStream"}, {"streamId", "cam1"}, {"originatingPeerId", "viewer-1"}});
  server_.viewerSend("viewer-1", "all", {{"type", "pullStream"}, {"streamId", "ghost"}});
  ASSERT_TRUE(waitUntil([&] {
    return logs.contains("[CloudPull] viewer viewer-1 pulled \"cam1\" — validated (no media bridge configured)") &&
           logs.contains("[CloudPull] ignoring pull for stream we do not hold: \"ghost\" (from viewer-1)");
  })) << "pulls were not validated and logged";

  stopEgress();
  EXPECT_TRUE(returned_);
}

TEST_F(EgressStartTest, ReconnectsAfterDropsWithoutLeaks) {
  testing::LogCapture logs;
  // Without video there is no election loop, so the pass just waits and the watcher alone notices
  // a loss.
  start(false);
  std::string current;
  // Succeeds when exactly one joined connection is open and its id is new. Comparing with current
  // keeps the connection just dropped from passing for its successor.
  auto nextConn = [&] {
    return waitUntil([&] {
      auto c = openConns();
      if (c.size() != 1 || c[0] == current) return false;
      current = c[0];
      return true;
    }, 10s);
  };
  ASSERT_TRUE(nextConn()) << "first connection missing\n" << server_.log();
  ASSERT_TRUE(waitUntil([&] { return logs.contains("connected as " + current); }));
  // Taken with a connection up, because the final state it is compared with has one up as well.
  const size_t threads = countEntries("/proc/self/task"), fds = countEntries("/proc/self/fd");
  for (int i = 0; i < 20; ++i) {
    // Alternates the two ways of ending a connection: close when i is even, drop when it is odd,
    // ten of each.
    server_.ctl({{"cmd", i % 2 ? "drop" : "close"}, {"conn", current}});
    ASSERT_TRUE(nextConn()) << "no reconnection after drop " << i;
    ASSERT_TRUE(waitUntil([&] { return logs.contains("connected as " + current); }));
  }
  EXPECT_TRUE(logs.contains("[CloudEgress] connection ended; reconnecting in 20ms"));
  // Threads of the last connection may still be on their way out on a busy machine: a leak is
  // what never goes, so the wait is generous.
  EXPECT_TRUE(waitUntil([&] {
    return countEntries("/proc/self/task") == threads && countEntries("/proc/self/fd") == fds;
  }, 20s)) << "threads " << countEntries("/proc/self/task") << " vs " << threads << ", fds "
      << countEntries("/proc/self/fd") << " vs " << fds;
  stopEgress();
  EXPECT_TRUE(returned_);
}

// Takes the egress through two kinds of failure, a join that is never answered and a refused
// handshake, and then lets it in without a restart.
TEST_F(EgressStartTest, FailedJoinsAreRetried) {
  testing::LogCapture logs;
  server_.setMode({{"join", "never"}});
  opts_.joinLimit = 300ms;
  start(true);
  // A second connection means the first attempt has failed and been logged, so the check below
  // needs no wait of its own.
  ASSERT_TRUE(waitUntil([&] { return server_.state()["totalConnections"].to_number<int64_t>() >= 2; }, 10s));
  EXPECT_TRUE(logs.contains("[CloudEgress] signaling connect failed: timed out waiting for networkJoined (retry in 100ms)"));
  server_.setMode({{"refuse", true}});
  ASSERT_TRUE(waitUntil([&] { return logs.contains("[CloudEgress] signaling connect failed: dial: websocket handshake: "); }, 10s))
      << ::testing::PrintToString(logs.lines());
  server_.setMode({{"refuse", false}, {"join", "normal"}});
  ASSERT_TRUE(waitUntil([&] { return logs.contains("[CloudEgress] connected as "); }, 10s));
  // Only the joined connection is left open: every failed attempt's socket was closed.
  ASSERT_TRUE(waitUntil([&] {
    int open = 0;
    auto st = server_.state();
    // Counts connections whether or not they joined, unlike openConns(), which would miss the
    // sockets of failed joins.
    for (const auto& c : st["conns"].as_array()) open += c.as_object().at("open").as_bool();
    return open == 1;
  })) << "sockets of failed joins stay open";
}

TEST_F(EgressStartTest, StopDuringJoinEndsWithoutAnotherAttempt) {
  server_.setMode({{"join", "never"}});
  // connect() is given a time limit but no stop token, so the stop may go unseen until these 500
  // ms are over.
  opts_.joinLimit = 500ms;
  // So long that the test can finish only if the retry wait itself gives way to the stop.
  opts_.joinRetryWait = 1h;
  start(true);
  ASSERT_TRUE(waitUntil([&] { return server_.state()["totalConnections"].to_number<int64_t>() == 1; }));
  stopEgress();
  EXPECT_TRUE(returned_);
  // Still one connection: the stop ended the loop before a second attempt.
  EXPECT_EQ(server_.state()["totalConnections"].to_number<int64_t>(), 1);
}

// Stops the egress in each of its long waits. With those waits set to an hour, returning within 5
// s shows that the stop cut them short.
TEST_F(EgressStartTest, StopEndsRetryAndReconnectWaitsAndRunningConnections) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"retry wait", [&] { server_.setMode({{"refuse", true}}); }},
      {"running connection", [&] {}},
  };
  for (auto& c : cases) {
    // A new capture for each case, so lines logged by the case before cannot satisfy the wait.
    testing::LogCapture logs;
    stop_ = std::stop_source();
    returned_ = false;
    // Undoes the refusal left by the first case, or the second would never connect.
    server_.setMode({{"refuse", false}});
    opts_.joinRetryWait = 1h;
    opts_.reconnectWait = 1h;
    c.arrange();
    start(true);
    ASSERT_TRUE(waitUntil([&] {
      return logs.contains("[CloudEgress] signaling connect failed") || logs.contains("[CloudEgress] connected as");
    }, 10s)) << c.what;
    auto t0 = std::chrono::steady_clock::now();
    stopEgress();
    EXPECT_TRUE(returned_) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.what;
    // A process stop must leave before the reconnect message, even though the connection ended
    // too.
    EXPECT_FALSE(logs.contains("reconnecting in")) << c.what;
  }
  // The reconnect wait after a drop.
  testing::LogCapture logs;
  stop_ = std::stop_source();
  // Runs with the one-hour waits left from the loop, which is why the line awaited below reads
  // 1h0m0s.
  start(false);
  ASSERT_TRUE(waitUntil([&] { return openConns().size() == 1; }, 10s));
  server_.ctl({{"cmd", "drop"}, {"conn", openConns()[0]}});
  ASSERT_TRUE(waitUntil([&] { return logs.contains("[CloudEgress] connection ended; reconnecting in 1h0m0s"); }, 10s));
  auto t0 = std::chrono::steady_clock::now();
  stopEgress();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(EgressStartTest, UnusableProducerKeyLeavesCatalogsUnsigned) {
  testing::LogCapture logs;
  opts_.producerKeyPath = dir_.path().string();  // a directory cannot be a key file
  server_.addViewer("viewer-1");
  registry_.addOrUpdate(Stream{.id = "cam1", .sourceNode = "self"});
  start(true);
  ASSERT_TRUE(waitUntil([&] { return !catalogs(server_, "viewer-1").empty(); }, 10s));
  EXPECT_TRUE(logs.contains("[CloudEgress] WARNING: no producer identity ("));
  EXPECT_TRUE(logs.contains(") — advertisements go UNSIGNED and enforcing viewers will drop them"));
  auto box = server_.inbox("viewer-1");
  // Unsigned means the prov field is absent from the payload, not present and empty.
  EXPECT_FALSE(box[0].as_object().at("payload").as_object().contains("prov"));
}

}  // namespace
}  // namespace velorand

namespace velorand {
namespace {

// A UDP socket on the loopback interface that hears and sends the CoT group.
struct LoopbackGroup {
  Fd fd;
  uint16_t port;
  explicit LoopbackGroup(uint16_t p) : port(p) {
    fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // On Linux, sockets that all set this option can bind the same group and port, and each gets
    // its own copy of a multicast datagram.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Bound to the group's address instead of any address, so on Linux unicast traffic to this
    // port is not delivered here.
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "239.2.3.1", &a.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ip_mreqn m{};
    ::inet_pton(AF_INET, "239.2.3.1", &m.imr_multiaddr);
    // Joins on loopback by index. The same structure then sets the outgoing interface; without
    // that, the routing table would choose where send() goes.
    m.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
    EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
    EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m), 0);
    // A 100 ms receive limit, which lets loops that drain the socket come to an end.
    timeval tv{0, 100000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Multicast loops back by default, so this socket also hears what it sends. A failed assertion
  // leaves send() but not the calling test.
  void send(const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "239.2.3.1", &a.sin_addr);
    ASSERT_EQ(::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(text.size()));
  }
  std::optional<std::string> receive() {
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
    char buf[65536];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // A timeout, an error and an empty datagram all read as nothing received.
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
};

std::string cotEvent(const std::string& uid) {
  // One reading of the clock serves all three times: the event starts now and goes stale an hour
  // later, so it stays current during the test.
  Time now = systemClock().now();
  return "<event version='2.0' uid='" + uid + "' type='a-f-G-U-C' time='" + now.rfc3339() + "' start='" +
         now.rfc3339() + "' stale='" + (now + std::chrono::hours(1)).rfc3339() +
         "' how='m-g'><point lat='1' lon='2' hae='0' ce='9' le='9'/><detail/></event>";
}

TEST_F(EgressStartTest, BridgesCotBetweenLoopbackGroupAndViewers) {
  testing::LogCapture logs;
  // Spreads test processes over ports 20000 to 39999 so that parallel runs rarely meet: process
  // 45123 gets 20000 + 5123 = 25123.
  const uint16_t port = static_cast<uint16_t>(20000 + ::getpid() % 20000);
  LoopbackGroup mesh(port);
  opts_.cot.iface = std::optional<MeshInterface>(MeshInterface{"lo", ::if_nametoindex("lo")});
  opts_.cot.port = port;
  server_.addViewer("viewer-1");
  start(false, true);
  ASSERT_TRUE(waitUntil([&] { return logs.contains("(video egress false, CoT bridge true)"); }, 10s))
      << ::testing::PrintToString(logs.lines());

  // Mesh to cloud: a signed relay reaches the viewer.
  const std::string up = cotEvent("ANDROID-up");
  auto relays = [&] {
    std::vector<json::object> out;
    for (const auto& r : server_.inbox("viewer-1"))
      if (r.as_object().contains("payload") && jsonString(r.as_object().at("payload"), "type") == "cotRelay")
        out.push_back(r.as_object());
    return out;
  };
  ASSERT_TRUE(waitUntil([&] {
    mesh.send(up);  // repeated until heard: the bridge may still be joining the group
    return !relays().empty();
  }, 10s)) << "mesh event did not reach the viewer";
  // Several copies may have arrived, since the event was sent on each poll; the first is enough.
  auto r = relays()[0];
  EXPECT_EQ(jsonString(r.at("payload"), "cot"), up);
  EXPECT_EQ(r.at("provOk"), true) << "Node could not verify the relay's signature";
  // The bridge logs the event once it has gone up, so the viewer may have it first.
  EXPECT_TRUE(waitUntil([&] { return logs.contains("[CotBridge] mesh -> backbone a-f-G-U-C ANDROID-up"); }, 5s))
      << ::testing::PrintToString(logs.lines());

  // Cloud to mesh: a relay signed by the viewer is multicast on the group.
  const std::string down = cotEvent("ANDROID-down");
  server_.viewerSend("viewer-1", "all", {{"type", "cotRelay"}, {"cot", down}}, {{"signCot", true}});
  // Kept across polls, and other datagrams are ignored: copies of the first event that this socket
  // sent may still be queued ahead of the relay.
  bool heard = false;
  ASSERT_TRUE(waitUntil([&] {
    while (auto d = mesh.receive()) heard |= *d == down;
    return heard;
  }, 10s)) << "viewer relay was not multicast on the mesh";
  EXPECT_TRUE(waitUntil([&] { return logs.contains("[CotBridge] backbone -> mesh a-f-G-U-C ANDROID-down"); }));

  // An unsigned relay is not.
  const std::string unsignedEv = cotEvent("ANDROID-unsigned");
  server_.viewerSend("viewer-1", "all", {{"type", "cotRelay"}, {"cot", unsignedEv}});
  const std::string after = cotEvent("ANDROID-after");
  // Sent last as a marker: once it is heard, the unsigned event before it has had its turn, so
  // there is no need to wait out a fixed time for silence.
  server_.viewerSend("viewer-1", "all", {{"type", "cotRelay"}, {"cot", after}}, {{"signCot", true}});
  bool sawAfter = false, sawUnsigned = false;
  ASSERT_TRUE(waitUntil([&] {
    // Empties the queue on each poll and notes both events, so an unsigned one that came ahead of
    // the marker is caught.
    while (auto d = mesh.receive()) {
      sawAfter |= *d == after;
      sawUnsigned |= *d == unsignedEv;
    }
    return sawAfter;
  }, 10s));
  EXPECT_FALSE(sawUnsigned);
}

}  // namespace
}  // namespace velorand
