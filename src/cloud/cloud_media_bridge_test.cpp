// The media bridge in-process: its ICE servers, per-stream dials, what network input can make it
// hold, and what serving a viewer must not send. No remote peer is needed; the test that watches
// the network runs, as root, in the namespace the binary moves into (see main).
#include "cloud/cloud_media_bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "cloud/mesh_tuning.h"
#include "testing/test_support.h"
#include "webrtc/webrtc_peers_test_util.h"

namespace velorand {
namespace {

using testing::gInNamespace;
using testing::gNamespaceWhy;
using testing::kHostIP;
using testing::LogCapture;
using testing::waitUntil;

TEST(EgressICEServers, StunAloneWhenTurnDisabledElseTurnFromSettingsOrDefaults) {
  {
    auto s = egressICEServers({.disabled = true});
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].urls, std::vector<std::string>{std::string("stun:") + kEgressStunHost + ":19302"});
  }
  auto s = egressICEServers({.user = "alice"});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].urls[0], std::string("turn:") + kEgressTurnHost + ":3478?transport=udp");
  EXPECT_EQ(s[1].username, "alice");
  EXPECT_EQ(s[1].credential, kEgressTurnPass);
}

// Dials are per stream: a viewer of one stream never waits for another stream's upstream, and
// viewers of one stream share its single dial. No remote peer is needed: the offer is the
// sign that a pull was served. No ICE servers, so nothing is looked up or contacted.
TEST(CloudMediaBridgeSources, ASlowDialHoldsUpOnlyItsOwnStream) {
  auto engine = WebRTCEngine::create();
  if (!engine) GTEST_SKIP() << engine.error().text;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::map<std::string, int> dials;
  int closes = 0;
  auto factory = [&](const std::string& stream, std::stop_token) -> Result<MediaSource> {
    std::unique_lock l(mu);
    dials[stream]++;
    if (stream == "slow") cv.wait(l, [&] { return release; });
    return MediaSource{.track = std::make_shared<RTPTrack>("video", msidFor(stream), RTPCodec{}),
                       .close = [&] {
                         std::lock_guard g(mu);
                         closes++;
                       }};
  };
  std::mutex sentMu;
  std::map<std::string, int> offers;
  auto send = [&](const std::string& target, const std::string& json) -> Result<> {
    if (json.find("\"offer\"") != std::string::npos) {
      std::lock_guard l(sentMu);
      offers[target]++;
    }
    return {};
  };
  auto offersTo = [&](const std::string& v) {
    std::lock_guard l(sentMu);
    return offers[v];
  };
  std::stop_source stop;
  auto bridge = CloudMediaBridge::create(*engine, stop.get_token(), "node-1", factory, send,
                                         {.iceServers = [] { return std::vector<ICEServer>{}; }});

  // The caller (the signalling read loop) never waits for a dial: these return while it hangs.
  bridge->servePull("v-slow-1", "slow");
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard l(mu);
    return dials["slow"] == 1;
  }, std::chrono::seconds(10)));
  bridge->servePull("v-slow-2", "slow");
  bridge->servePull("v-fast", "fast");
  EXPECT_TRUE(waitUntil([&] { return offersTo("v-fast") == 1; }, std::chrono::seconds(10)))
      << "the other stream was served while the slow dial ran";
  EXPECT_EQ(offersTo("v-slow-1") + offersTo("v-slow-2"), 0);
  // The fast dial's thread may still be winding down right after its offer went out.
  EXPECT_TRUE(waitUntil([&] { return bridge->dialsRunning() == 1u; }, std::chrono::seconds(10)))
      << "the slow dial alone keeps running: " << bridge->dialsRunning();

  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(waitUntil([&] { return offersTo("v-slow-1") == 1 && offersTo("v-slow-2") == 1; },
                        std::chrono::seconds(10)));
  EXPECT_EQ(offersTo("v-slow-1"), 1);
  EXPECT_EQ(offersTo("v-slow-2"), 1);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(dials["slow"], 1) << "the second viewer shared the first one's dial";
    EXPECT_EQ(dials["fast"], 1);
  }
  EXPECT_EQ(bridge->sourceCount(), 2u);
  EXPECT_EQ(bridge->viewerCount(), 3u);
  bridge->close();
  EXPECT_EQ(bridge->sourceCount(), 0u);
  EXPECT_EQ(bridge->viewerCount(), 0u);
  std::lock_guard l(mu);
  EXPECT_EQ(closes, 2);
}

// The production sender holds the signalling client weakly and locks it for each send; when its
// owner lets go meanwhile, the send ends holding the last reference, and the client's end calls
// back into the bridge (connectionEnded) and joins its reader. None of that may wait on the
// bridge's own send.
TEST(CloudMediaBridge, ASendThatEndsHoldingTheLastReferenceToItsClientMayEndTheConnection) {
  auto engine = WebRTCEngine::create();
  if (!engine) GTEST_SKIP() << engine.error().text;
  struct Client {
    std::function<void()> gone;
    ~Client() {
      if (gone) gone();
    }
  };
  std::shared_ptr<CloudMediaBridge> bridge;
  auto owner = std::make_shared<Client>();
  std::mutex ownerMu;
  std::atomic<int> sends = 0;
  std::atomic<bool> ended = false;
  owner->gone = [&] {
    bridge->connectionEnded();
    ended = true;
  };
  auto send = [&, weak = std::weak_ptr<Client>(owner)](const std::string&, const std::string&) -> Result<> {
    auto c = weak.lock();
    if (!c) return fail("not connected");
    ++sends;
    std::lock_guard l(ownerMu);
    owner.reset();  // c is the last reference now
    return {};
  };
  auto factory = [](const std::string& stream, std::stop_token) -> Result<MediaSource> {
    return MediaSource{.track = std::make_shared<RTPTrack>("video", msidFor(stream), RTPCodec{})};
  };
  std::stop_source stop;
  bridge = CloudMediaBridge::create(*engine, stop.get_token(), "node-1", factory, send,
                                    {.iceServers = [] { return std::vector<ICEServer>{}; }});
  const uint64_t before = bridge->connection();
  bridge->servePull("v1", "cam");
  if (!waitUntil([&] { return ended.load(); }, std::chrono::seconds(10))) {
    // The dial thread is stuck on the bridge's lock for good, and so would anything after.
    std::fprintf(stderr, "the client's end never returned (%d send(s)): it waited on the bridge's own send\n",
                 sends.load());
    std::_Exit(1);
  }
  EXPECT_EQ(sends.load(), 1);
  EXPECT_EQ(bridge->connection(), before + 1) << "the connection did not end";
  bridge->close();
}

// What network input can grow is capped, and entries that never connect and sources nobody
// watches go on the monotonic clock. No remote peer: nothing ever connects here, as with
// forged requester ids. The clock is a fake one; the sweep is called as the timer would.
TEST(CloudMediaBridgeBounds, ViewersCandidatesStraysAndIdleSources) {
  auto engine = WebRTCEngine::create();
  if (!engine) GTEST_SKIP() << engine.error().text;
  FakeClock clock;
  const Env env = testing::envWithClock(clock);
  std::atomic<int> dials = 0, closes = 0, offers = 0;
  auto factory = [&](const std::string& stream, std::stop_token) -> Result<MediaSource> {
    ++dials;
    return MediaSource{.track = std::make_shared<RTPTrack>("video", msidFor(stream), RTPCodec{}),
                       .close = [&] { ++closes; }};
  };
  auto send = [&](const std::string&, const std::string& json) -> Result<> {
    if (json.find("\"offer\"") != std::string::npos) ++offers;
    return {};
  };
  LogCapture logs;
  std::stop_source stop;
  auto bridge = CloudMediaBridge::create(*engine, stop.get_token(), "node-1", factory, send,
                                         {.iceServers = [] { return std::vector<ICEServer>{}; },
                                          .maxViewers = 4,
                                          .maxHeldCandidates = 3,
                                          .sweepPeriod = Duration::zero(),
                                          .env = &env});
  for (int i = 0; i < 4; ++i) bridge->servePull("v" + std::to_string(i), "cam1");
  ASSERT_TRUE(waitUntil([&] { return offers == 4; }, std::chrono::seconds(20)));
  for (int i = 4; i < 10; ++i) bridge->servePull("v" + std::to_string(i), "cam1");
  EXPECT_EQ(bridge->viewerCount(), 4u) << "a fifth viewer was let in";
  EXPECT_EQ(dials, 1);
  size_t refusals = 0;
  for (const auto& l : logs.lines()) refusals += l.find("[CloudMedia] viewer ") != std::string::npos &&
                                                 l.find(" refused: 4 viewers is the most served at once") != std::string::npos;
  EXPECT_EQ(refusals, 1u) << "a flood at the cap is logged once a minute";
  EXPECT_FALSE(logs.contains("[CloudMedia] pc create for")) << "a refusal at the cap was logged as a failure too";

  // Candidates before the answer: three held, the rest dropped with one line.
  boost::json::object cand{{"candidate", boost::json::object{{"candidate", "candidate:1 1 udp 1 10.0.0.1 9 typ host"},
                                                             {"sdpMLineIndex", 0}}}};
  for (int i = 0; i < 70; ++i) bridge->handleSignal("v0", cand);
  size_t dropped = 0;
  for (const auto& l : logs.lines()) dropped += l.find("[CloudMedia] candidate from v0 dropped: 3 already wait") != std::string::npos;
  EXPECT_EQ(dropped, 1u);
  // Oversized ones are not held at all: three ordinary ones still fit after them.
  boost::json::object big{{"candidate", boost::json::object{{"candidate", std::string(kMaxViewerCandidateBytes, 'c')},
                                                            {"sdpMid", "0"}}}};
  for (int i = 0; i < 5; ++i) bridge->handleSignal("v1", big);
  for (int i = 0; i < 3; ++i) bridge->handleSignal("v1", cand);
  EXPECT_FALSE(logs.contains("[CloudMedia] candidate from v1 dropped: 3 already wait"));
  EXPECT_TRUE(logs.contains("[CloudMedia] candidate from v1 dropped: 1025 bytes, over the 1024 a viewer may send"));
  bridge->handleSignal("v1", boost::json::object{{"sdp", boost::json::object{{"type", "answer"},
                                                                             {"sdp", std::string(kMaxViewerSDPBytes + 1, 's')}}}});
  EXPECT_FALSE(logs.contains("[CloudMedia] set remote answer from v1")) << "an oversized answer reached the connection";

  // None of them connects. At the cap a new viewer finds the places of entries that did not
  // connect within the exchange limit; the sweep drops the others after the stray limit.
  clock.advance(std::chrono::seconds(10));
  bridge->servePull("early", "cam1");
  EXPECT_FALSE(bridge->hasViewer("early")) << "an exchange still within its limit lost its place";
  clock.advance(std::chrono::seconds(6));
  bridge->servePull("late", "cam1");
  EXPECT_TRUE(bridge->hasViewer("late")) << "entries past the exchange limit still held the cap";
  EXPECT_EQ(bridge->viewerCount(), 1u);
  clock.advance(std::chrono::seconds(59));
  bridge->expireIdle();
  EXPECT_EQ(bridge->viewerCount(), 1u) << "dropped before the stray limit";
  clock.advance(std::chrono::seconds(2));
  bridge->expireIdle();
  EXPECT_EQ(bridge->viewerCount(), 0u);
  EXPECT_TRUE(logs.contains("[CloudMedia] released 1 viewer entry that never connected and 0 source(s) nobody watched"));

  // The source nobody watches any more is released once idle past its limit; a new pull dials again.
  EXPECT_EQ(bridge->sourceCount(), 1u);
  bridge->expireIdle();  // first seen unwatched now
  clock.advance(std::chrono::seconds(29));
  bridge->expireIdle();
  EXPECT_EQ(bridge->sourceCount(), 1u) << "released before its idle limit";
  clock.advance(std::chrono::seconds(2));
  bridge->expireIdle();
  EXPECT_EQ(bridge->sourceCount(), 0u);
  EXPECT_EQ(closes, 1);
  // The sweep after the last release (its pipelines are gone by then) gives free memory back, once.
  auto returns = [&] {
    size_t n = 0;
    for (const auto& l : logs.lines()) n += l.find("[CloudMedia] no viewers left: ") != std::string::npos;
    return n;
  };
  const size_t returnsBefore = returns();
  bridge->expireIdle();
  EXPECT_EQ(returns(), returnsBefore + 1) << "free memory was not returned after the last release";
  bridge->expireIdle();
  EXPECT_EQ(returns(), returnsBefore + 1) << "returned again with nothing released since";
  bridge->servePull("again", "cam1");
  EXPECT_TRUE(waitUntil([&] { return dials == 2; }, std::chrono::seconds(10)));
  bridge->close();
}

TEST(CloudMediaBridgeBounds, TheTimerSweeps) {
  auto engine = WebRTCEngine::create();
  if (!engine) GTEST_SKIP() << engine.error().text;
  FakeClock clock;
  const Env env = testing::envWithClock(clock);
  auto factory = [](const std::string& stream, std::stop_token) -> Result<MediaSource> {
    return MediaSource{.track = std::make_shared<RTPTrack>("video", msidFor(stream), RTPCodec{})};
  };
  std::stop_source stop;
  auto bridge = CloudMediaBridge::create(*engine, stop.get_token(), "node-1", factory,
                                         [](const std::string&, const std::string&) -> Result<> { return {}; },
                                         {.iceServers = [] { return std::vector<ICEServer>{}; },
                                          .sweepPeriod = std::chrono::milliseconds(20),
                                          .env = &env});
  bridge->handleSignal("stray", boost::json::object{{"sdp", boost::json::object{{"type", "offer"}, {"sdp", "x"}}}});
  ASSERT_EQ(bridge->viewerCount(), 1u);
  clock.advance(std::chrono::minutes(2));
  EXPECT_TRUE(waitUntil([&] { return bridge->viewerCount() == 0; }, std::chrono::seconds(10)))
      << "the stray entry was never expired";
}

TEST(CandidateMLineIndex, ClampedWholeNumbersOnly) {
  struct Case {
    boost::json::value in;
    std::optional<uint16_t> want;
  } cases[] = {
      {0, 0},         {1.9, 1},       {-5, 0},
      {-0.5, 0},      {70000, 65535}, {1e300, 65535},
      {-1e300, 0},    {uint64_t(1) << 63, 65535},
      {"1", std::nullopt},            {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(candidateMLineIndex(&c.in), c.want) << boost::json::serialize(c.in);
  EXPECT_EQ(candidateMLineIndex(nullptr), std::nullopt);
}

// Serving a viewer gathers ICE candidates on every interface; that must not make the node search
// its networks for a UPnP gateway (SSDP multicast) and ask it to open ports.
TEST(CloudMediaBridgeNetwork, ServingAViewerSendsNoUPnPSearch) {
  if (!gInNamespace) GTEST_SKIP() << gNamespaceWhy;
  auto engine = WebRTCEngine::create();
  if (!engine) GTEST_SKIP() << engine.error().text;
  Fd ssdp(socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_TRUE(ssdp.valid());
  int one = 1;
  setsockopt(ssdp.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1900);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(ssdp.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ip_mreq group{};
  inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
  inet_pton(AF_INET, kHostIP, &group.imr_interface);
  ASSERT_EQ(setsockopt(ssdp.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0);

  std::atomic<int> offers = 0;
  auto factory = [](const std::string& stream, std::stop_token) -> Result<MediaSource> {
    return MediaSource{.track = std::make_shared<RTPTrack>("video", msidFor(stream), RTPCodec{})};
  };
  auto send = [&](const std::string&, const std::string& json) -> Result<> {
    if (json.find("\"offer\"") != std::string::npos) offers++;
    return {};
  };
  std::stop_source stop;
  auto bridge = CloudMediaBridge::create(*engine, stop.get_token(), "node-1", factory, send,
                                         {.iceServers = [] { return std::vector<ICEServer>{}; }});
  bridge->servePull("viewer-1", "cam1");
  ASSERT_TRUE(waitUntil([&] { return offers == 1; }, std::chrono::seconds(10)));
  pollfd p{ssdp.get(), POLLIN, 0};
  int ready = poll(&p, 1, 4000);
  std::string what;
  if (ready > 0) {
    char buf[512] = {};
    auto n = recv(ssdp.get(), buf, sizeof buf - 1, 0);
    what = std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  EXPECT_EQ(ready, 0) << "an SSDP datagram was sent: " << what;
  bridge->close();
}

}  // namespace
}  // namespace velorand

// One main for the module's tests.
int main(int argc, char** argv) { return velorand::testing::runInWebRTCTestNamespace(argc, argv); }
