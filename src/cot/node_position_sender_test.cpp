/*
 * Drives NodePositionSender with a fake clock and hand-written node lists, and checks which nodes
 * each tick sends. The first two tests catch the events in a callback; the last one sends them
 * through a loopback UDP socket and reads them back with the project's header reader. A tick's
 * outcome depends on the node list, the clock and what earlier ticks sent, so the steps inside a
 * test build on each other and can't be reordered.
 */
#include "cot/node_position_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <set>

#include "base/fd.h"
#include "cot/cot_header.h"
#include "testing/test_support.h"
#include "testing/udp_listener.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

// Metres to degrees of latitude.
constexpr double kDegPerMetre = 1.0 / 111194.93;

// Members are initialised top to bottom: env needs clock, and sender needs env's address. The
// lambdas keep this, so a fixture must stay where it was built and not be copied or moved.
struct SenderFixture {
  FakeClock clock;
  Env env = testing::envWithClock(clock);
  std::vector<MeshNodePosition> nodes;
  std::vector<std::string> events;
  // The source hands back a copy of nodes at each call, so a test changes what the next tick sees
  // just by editing the vector.
  NodePositionSender sender{[this] { return nodes; },
                            [this](std::string_view e) -> Result<> {
                              events.emplace_back(e);
                              return {};
                            },
                            NodePositionSenderOptions{.env = &env}};

  // The uids of the events sent since the last call.
  std::multiset<std::string> take() {
    // A multiset rather than a set, so that a node sent twice between two calls shows up as a
    // duplicate and fails the comparison.
    std::multiset<std::string> uids;
    for (const auto& e : events) uids.insert(parseCotHeaderGo(e).uid);
    events.clear();
    return uids;
  }
};

TEST(NodePositionSender, EveryPeriodAllAndInBetweenOnlyNewOrMovedNodes) {
  SenderFixture f;
  f.nodes = {{.key = "aa:bb:cc:dd:ee:01", .name = "self", .lat = 51.5, .lon = -0.25},
             {.key = "aa:bb:cc:dd:ee:02", .name = "b", .lat = 51.501, .lon = -0.25},
             {.key = "no-fix", .name = "no-fix"}};
  // Two, not three: the entry without lat and lon is in the list but yields no event.
  EXPECT_EQ(f.sender.tick(), 2u);
  EXPECT_EQ(f.take(), (std::multiset<std::string>{"velorand.node.aa:bb:cc:dd:ee:01", "velorand.node.aa:bb:cc:dd:ee:02"}));

  // b creeps 6 m a second: the first step stays under the threshold, the second is 12 m from
  // where ATAK last saw it.
  f.clock.advance(1s);
  // 6 / 111194.93 is about 0.000054 degrees of latitude.
  f.nodes[1].lat += 6 * kDegPerMetre;
  EXPECT_EQ(f.sender.tick(), 0u);
  f.clock.advance(1s);
  // The distance must be measured from the last position sent, not from the last tick. Otherwise
  // each step would read as 6 m and a slow node would go unreported until the next full round.
  f.nodes[1].lat += 6 * kDegPerMetre;
  f.sender.tick();
  EXPECT_EQ(f.take(), std::multiset<std::string>{"velorand.node.aa:bb:cc:dd:ee:02"});

  // A node appears: sent at once, alone.
  f.clock.advance(1s);
  f.nodes.push_back({.key = "c", .name = "c", .lat = 51.4, .lon = -0.3});
  f.sender.tick();
  EXPECT_EQ(f.take(), std::multiset<std::string>{"velorand.node.c"});

  // Quiet until the period is up, then everyone with a position once.
  for (int s = 4; s < 10; ++s) {
    f.clock.advance(1s);
    EXPECT_EQ(f.sender.tick(), 0u) << s << " s";
  }
  f.clock.advance(1s);
  // Both original nodes and c; the node without a position stays out of the full round too.
  EXPECT_EQ(f.sender.tick(), 3u);
  EXPECT_EQ(f.take().size(), 3u);

  // A node that went away and comes back counts as new.
  f.nodes.pop_back();
  f.clock.advance(1s);
  // This tick has to run while c is gone. Without it the sender would see c unmoved from one tick
  // to the next and have nothing to report.
  EXPECT_EQ(f.sender.tick(), 0u);
  f.nodes.push_back({.key = "c", .name = "c", .lat = 51.4, .lon = -0.3});
  f.clock.advance(1s);
  // Shows that nothing is left over, so the uid taken next can only come from the tick that
  // follows.
  EXPECT_EQ(f.take().size(), 0u);
  f.sender.tick();
  EXPECT_EQ(f.take(), std::multiset<std::string>{"velorand.node.c"});
}

TEST(NodePositionSender, OneEventPerNodeAndAtMostMaxNodes) {
  FakeClock clock;
  const Env env = testing::envWithClock(clock);
  std::vector<MeshNodePosition> nodes;
  for (int i = 0; i < 10; ++i) nodes.push_back({.key = "n" + std::to_string(i), .lat = 1 + i * 0.01, .lon = 2});
  nodes.push_back(nodes[0]);  // heard twice
  size_t sent = 0;
  // The comma expression counts the call and then yields success, so sent is the number of events
  // handed out.
  NodePositionSender sender([&] { return nodes; }, [&](std::string_view) -> Result<> { return ++sent, Result<>{}; },
                            {.maxNodes = 4, .env = &env});
  EXPECT_EQ(sender.tick(), 4u);
  // Leaves n0, n1 and n2 and drops the second n0 as well. Ten seconds later a full round is due,
  // so all three go out though none has moved.
  nodes.resize(3);
  clock.advance(10s);
  EXPECT_EQ(sender.tick(), 3u);
  // 4 from the first tick plus 3 from the second: the callback count agrees with what tick
  // returned.
  EXPECT_EQ(sent, 7u);
}

// The datagrams as ATAK gets them on its UDP port: one per node, each a whole event the
// project's own header reader reads, with the uid the cloud bridge refuses.
TEST(NodePositionSender, DatagramsReachAUdpListener) {
  testing::UDPListener atak;
  Fd out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listener's port is the text after the last colon of its address.
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(atak.address().substr(atak.address().rfind(':') + 1))));
  // On a UDP socket connect only fixes the peer, which lets the callback below use send without an
  // address.
  ASSERT_EQ(::connect(out.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  // A fixed start time makes time and stale exact strings; stale is expected 60 seconds after
  // time.
  FakeClock clock(*Time::parseRFC3339("2026-06-01T12:00:00.000Z"));
  const Env env = testing::envWithClock(clock);
  NodePositionSender sender(
      [] {
        return std::vector<MeshNodePosition>{
            {.key = "aa:bb:cc:dd:ee:01", .name = "alpha", .lat = 51.5, .lon = -0.25, .batteryPercent = 87},
            {.key = "aa:bb:cc:dd:ee:02", .name = "bravo", .lat = 51.51, .lon = -0.26, .tq = 200,
             .nextHop = "aa:bb:cc:dd:ee:02"}};
      },
      [&](std::string_view e) -> Result<> {
        if (::send(out.get(), e.data(), e.size(), 0) < 0) return fail("send failed");
        return {};
      },
      {.env = &env});
  ASSERT_EQ(sender.tick(), 2u);

  // Keyed by uid so the checks don't rely on the order of arrival; two datagrams with the same uid
  // would leave one entry and fail the size check.
  std::map<std::string, std::string> byUid;
  for (int i = 0; i < 2; ++i) {
    auto d = atak.receive(2000ms);
    ASSERT_TRUE(d) << "datagram " << i << " did not arrive";
    const CotHeader h = parseCotHeaderGo(*d);
    ASSERT_TRUE(h.ok) << *d;
    EXPECT_EQ(h.type, "a-f-G-E-S");
    EXPECT_EQ(h.time, "2026-06-01T12:00:00.000Z");
    EXPECT_EQ(h.stale, "2026-06-01T12:01:00.000Z");
    EXPECT_TRUE(d->ends_with("</event>"));
    byUid[h.uid] = *d;
  }
  ASSERT_EQ(byUid.size(), 2u);
  const std::string& alpha = byUid["velorand.node.aa:bb:cc:dd:ee:01"];
  EXPECT_NE(alpha.find(R"(<contact callsign="alpha"/>)"), std::string::npos) << alpha;
  // alpha sets neither tq nor nextHop, and bravo below sets no battery, so between them each of
  // the three values is seen both known and unknown.
  EXPECT_NE(alpha.find("<remarks>TQ unknown, next hop unknown, battery 87%</remarks>"), std::string::npos) << alpha;
  const std::string& bravo = byUid["velorand.node.aa:bb:cc:dd:ee:02"];
  EXPECT_NE(bravo.find(R"(<point lat="51.5100000" lon="-0.2600000")"), std::string::npos) << bravo;
  EXPECT_NE(bravo.find("<remarks>TQ 200, next hop aa:bb:cc:dd:ee:02, battery unknown</remarks>"), std::string::npos)
      << bravo;
}

}  // namespace
}  // namespace velorand
