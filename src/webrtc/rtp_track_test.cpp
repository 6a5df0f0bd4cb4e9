/*
 * Tests the header rewrite on hand-built packets and the track's delivery and keyframe limit. The
 * rewrite cases come from a table that pairs each input with the expected first byte and tail, or
 * with a refusal. The track tests count what reaches their sinks and requester, and the keyframe
 * test moves a FakeClock to hit the interval exactly.
 */
#include "webrtc/rtp_track.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

// Builds a 12-byte fixed header with the marker bit set and payload type 111, then the tail. b0
// carries the version, extension flag and CSRC count, so the caller must supply a tail that
// matches it, or deliberately doesn't.
std::vector<uint8_t> packet(uint8_t b0, std::vector<uint8_t> tail) {
  std::vector<uint8_t> p = {b0, 0x80 | 111, 0x12, 0x34, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD};
  for (uint8_t b : tail) p.push_back(b);
  return p;
}

TEST(RtpRewrite, SetsPayloadTypeAndSsrcAndStripsExtensions) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool ok;
    std::vector<uint8_t> wantTail;  // bytes after the fixed header (and CSRCs)
    uint8_t wantB0;
  };
  // One extension word follows the 4-byte extension header, so 8 bytes must vanish and only 9, 8,
  // 7 remain.
  std::vector<uint8_t> ext = {0xBE, 0xDE, 0x00, 0x01, 0x10, 0xFF, 0x00, 0x00};
  std::vector<uint8_t> withExt = ext;
  withExt.insert(withExt.end(), {9, 8, 7});
  // In the refused cases, length 00 09 claims 4 + 36 = 40 bytes where 4 exist, and 0x8F claims 15
  // CSRCs, a 72-byte header in a 12-byte packet.
  Case cases[] = {
      {"plain", packet(0x80, {1, 2, 3}), true, {1, 2, 3}, 0x80},
      {"one csrc", packet(0x81, {0, 0, 0, 5, 1, 2}), true, {0, 0, 0, 5, 1, 2}, 0x81},
      {"extension removed", packet(0x90, withExt), true, {9, 8, 7}, 0x80},
      {"extension longer than packet", packet(0x90, {0xBE, 0xDE, 0x00, 0x09}), false, {}, 0},
      {"csrc count beyond packet", packet(0x8F, {}), false, {}, 0},
      {"too short", {0x80, 96, 0}, false, {}, 0},
      {"version 1", packet(0x40, {1}), false, {}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.in;
    ASSERT_EQ(rewriteRtpForReceiver(p, 96, 0x01020304), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p[0], c.wantB0);
    EXPECT_EQ(p[1], 0x80 | 96) << "marker kept, payload type replaced";
    EXPECT_EQ(p[2], 0x12) << "sequence number untouched";
    EXPECT_EQ((std::vector<uint8_t>(p.begin() + 8, p.begin() + 12)), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.end()), c.wantTail);
  }
}

TEST(RtpTrack, DeliversEveryPacketToEveryAttachedSinkUntilDetached) {
  RtpTrack t("video", "vr-cam", RtpCodec{});
  int a = 0, b = 0;
  auto ida = t.attach([&](std::span<const uint8_t> p) { a += static_cast<int>(p.size()); });
  t.attach([&](std::span<const uint8_t>) { ++b; });
  auto p = packet(0x80, {1});
  ASSERT_TRUE(t.writeRtp(p));
  ASSERT_TRUE(t.writeRtp(p));
  // Two packets of 12 + 1 bytes each.
  EXPECT_EQ(a, 26);
  EXPECT_EQ(b, 2);
  t.detach(ida);
  ASSERT_TRUE(t.writeRtp(p));
  EXPECT_EQ(a, 26);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(t.sinkCount(), 1u);
  // Refused before any sink is called, so b stays at 3.
  EXPECT_FALSE(t.writeRtp(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(b, 3);
}

TEST(RtpTrack, KeyframeRequestsAreRateLimited) {
  FakeClock clock;
  RtpTrack t("video", "vr-cam", RtpCodec{}, clock);
  // This refusal records no time, so the first real request below passes without the clock moving.
  EXPECT_FALSE(t.requestKeyframe()) << "no requester yet";
  int n = 0;
  t.setKeyframeRequester([&] { ++n; });
  EXPECT_TRUE(t.requestKeyframe());
  EXPECT_FALSE(t.requestKeyframe());
  clock.advance(RtpTrack::kMinKeyframeInterval - std::chrono::milliseconds(1));
  EXPECT_FALSE(t.requestKeyframe());
  // Completes the 500ms since the granted request; the refused ones in between did not restart the
  // interval.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(t.requestKeyframe());
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace velorand
