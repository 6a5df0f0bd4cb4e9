/*
 * Checks when a peer counts as silent, stepping a FakeClock by hand so that exact limits can be
 * judged. One test crosses both kinds of evidence with packets that go on or stop; the other walks
 * the edges: before the connection, before the first packet and at the limit itself.
 */
#include "webrtc/peer_liveness.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

using namespace std::chrono_literals;
using Evidence = PeerLiveness::Evidence;

// A peer sending one kind of packet once a second for a while: judged by what counts for it.
TEST(PeerLiveness, OnlyTheCountingKindOfPacketKeepsAPeerAlive) {
  constexpr Duration kLimit = 10s;
  struct Case {
    const char* name;
    Evidence evidence;
    bool sendsRTP, sendsRTCP;
    bool wantSilent;
  } cases[] = {
      {"receive-only upstream: RTP stopped, RTCP goes on", Evidence::RTP, false, true, true},
      {"receive-only upstream: RTCP stopped, RTP goes on", Evidence::RTP, true, false, false},
      {"receive-only upstream: both go on", Evidence::RTP, true, true, false},
      {"receive-only upstream: both stopped", Evidence::RTP, false, false, true},
      {"viewer: RTCP goes on, no RTP (it sends none)", Evidence::RTCP, false, true, false},
      {"viewer: RTCP stopped", Evidence::RTCP, false, false, true},
      {"viewer: RTCP stopped, stray RTP goes on", Evidence::RTCP, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    PeerLiveness l(c.evidence, clock);
    l.connected();
    // Both kinds flow for a while, then only what the case says goes on.
    for (int s = 0; s < 5; ++s) {
      clock.advance(1s);
      l.heardRTP();
      l.heardRTCP();
    }
    // Thirty seconds is three times the limit: a counting kind that goes on was last heard 0 s
    // before the check, one that stopped 30 s before, so no case sits near the edge.
    for (int s = 0; s < 30; ++s) {
      clock.advance(1s);
      if (c.sendsRTP) l.heardRTP();
      if (c.sendsRTCP) l.heardRTCP();
    }
    EXPECT_EQ(l.silentFor(kLimit), c.wantSilent);
  }
}

TEST(PeerLiveness, SilenceCountsFromTheConnectionUntilFirstHeardAndIsJudgedAtTheLimit) {
  FakeClock clock;
  PeerLiveness l(Evidence::RTP, clock);
  // An hour is far over the limit, yet without connected() there is no mark to measure from.
  clock.advance(1h);
  EXPECT_FALSE(l.silentFor(10s)) << "judged silent before it ever connected";
  l.connected();
  clock.advance(9s);
  EXPECT_FALSE(l.silentFor(10s));
  clock.advance(1s);
  EXPECT_TRUE(l.silentFor(10s)) << "no RTP since the connection came up";
  l.heardRTP();
  EXPECT_FALSE(l.silentFor(10s));
  // The packet moved the mark, so the silence starts over: 9999 ms falls short, 10000 ms meets the
  // limit.
  clock.advance(9999ms);
  EXPECT_FALSE(l.silentFor(10s));
  clock.advance(1ms);
  EXPECT_TRUE(l.silentFor(10s));
}

}  // namespace
}  // namespace velorand
