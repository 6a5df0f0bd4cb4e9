/*
 * Checks the RTP rewriting, the keyframe detection and the track's delivery and request limits on
 * small hand-built packets. The parsing functions are run over tables of cases, well-formed and
 * malformed. The track tests feed writeRTP and look at what the sinks have received right after it
 * returns, which works because delivery happens inside that call. Keyframe timing is driven by a
 * FakeClock, so the edges of the interval are exact.
 */
#include "webrtc/rtp_track.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

// A 12-byte header with the given first byte, marker set, payload type 111, sequence number
// 0x1234, timestamp 1 and SSRC 0xAABBCCDD. The tail must match b0: CSRCs first, then the
// extension, then the payload. Because the marker is set, a track hands such a packet on at once,
// as a frame of its own.
std::vector<uint8_t> packet(uint8_t b0, std::vector<uint8_t> tail) {
  std::vector<uint8_t> p = {b0, 0x80 | 111, 0x12, 0x34, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD};
  for (uint8_t b : tail) p.push_back(b);
  return p;
}

TEST(RTPRewrite, SetsPayloadTypeAndSSRCAndStripsExtensions) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool ok;
    std::vector<uint8_t> wantTail;  // bytes after the fixed header (and CSRCs)
    uint8_t wantB0;
  };
  // One word of extension data after the 4-byte extension header, 8 bytes in all, so the rewritten
  // packet should keep just the 9, 8, 7 behind it.
  std::vector<uint8_t> ext = {0xBE, 0xDE, 0x00, 0x01, 0x10, 0xFF, 0x00, 0x00};
  std::vector<uint8_t> withExt = ext;
  withExt.insert(withExt.end(), {9, 8, 7});
  // The malformed cases each fail a different check: an extension of 9 words claims 40 bytes where
  // 4 exist, 15 CSRCs need 72 bytes where 12 exist, three bytes are no header, and 0x40 has
  // version 1 in its top two bits.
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
    ASSERT_EQ(rewriteRTPForReceiver(p, 96, 0x01020304), c.ok);
    // A refused packet has no rewritten form to compare, so its wantTail and wantB0 are
    // placeholders.
    if (!c.ok) continue;
    EXPECT_EQ(p[0], c.wantB0);
    EXPECT_EQ(p[1], 0x80 | 96) << "marker kept, payload type replaced";
    EXPECT_EQ(p[2], 0x12) << "sequence number untouched";
    EXPECT_EQ((std::vector<uint8_t>(p.begin() + 8, p.begin() + 12)), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.end()), c.wantTail);
  }
}

TEST(RTPKeyframe, TellsPacketsThatBeginAKeyframe) {
  struct Case {
    const char* name;
    const char* encoding;
    std::vector<uint8_t> packet;
    bool want;
  };
  std::vector<uint8_t> ext = {0xBE, 0xDE, 0x00, 0x01, 0x10, 0xFF, 0x00, 0x00};
  // Puts the payload behind the extension with the X bit set (0x90), so detection has to skip 8
  // bytes before it finds the descriptor.
  auto withExt = [&](std::vector<uint8_t> payload) {
    auto t = ext;
    t.insert(t.end(), payload.begin(), payload.end());
    return packet(0x90, t);
  };
  // The longest VP8 descriptor here is 90 E0 05 01 40 01: 0xE0 announces a picture id, TL0PICIDX
  // and TID, one byte each, so the payload header is the sixth byte, and its set low bit means an
  // inter frame. The one cut short, 90 80, ends before the picture id it announces.
  Case cases[] = {
      {"vp8 key frame, bare descriptor", "VP8", packet(0x80, {0x10, 0x00, 0x9d}), true},
      {"vp8 inter frame", "VP8", packet(0x80, {0x10, 0x01, 0x9d}), false},
      {"vp8 key frame, not its first packet", "VP8", packet(0x80, {0x00, 0x00}), false},
      {"vp8 key frame, second partition", "VP8", packet(0x80, {0x11, 0x00}), false},
      {"vp8 key frame behind a 15-bit picture id", "VP8", packet(0x80, {0x90, 0x80, 0x81, 0x23, 0x00}), true},
      {"vp8 inter frame behind picture id, TL0PICIDX and TID", "VP8",
       packet(0x80, {0x90, 0xE0, 0x05, 0x01, 0x40, 0x01}), false},
      {"vp8 key frame behind a header extension", "VP8", withExt({0x10, 0x00}), true},
      {"vp8 descriptor cut short", "VP8", packet(0x80, {0x90, 0x80}), false},
      {"vp8 key frame after padding is removed", "VP8", packet(0xA0, {0x10, 0x00, 0x00, 0x02}), true},
      {"padding longer than the payload", "VP8", packet(0xA0, {0x10, 0x09}), false},
      {"h264 IDR", "H264", packet(0x80, {0x65, 0x88}), true},
      {"h264 SPS", "H264", packet(0x80, {0x67, 0x42}), true},
      {"h264 non-IDR slice", "H264", packet(0x80, {0x41, 0x9a}), false},
      {"h264 STAP-A with SPS and PPS", "H264", packet(0x80, {0x18, 0x00, 0x02, 0x67, 0x42, 0x00, 0x01, 0x68}), true},
      {"h264 STAP-A with a size past its end", "H264", packet(0x80, {0x18, 0x00, 0x09, 0x67}), false},
      {"h264 FU-A start of an IDR", "H264", packet(0x80, {0x7c, 0x85, 0x88}), true},
      {"h264 FU-A middle of an IDR", "H264", packet(0x80, {0x7c, 0x05, 0x88}), false},
      {"vp9 is not looked into", "VP9", packet(0x80, {0x10, 0x00}), false},
      {"empty payload", "VP8", packet(0x80, {}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtpStartsKeyframe(c.encoding, c.packet), c.want);
  }
}

TEST(RTPTrack, DeliversEveryPacketToEveryAttachedSinkUntilDetached) {
  RTPTrack t("video", "vr-cam", RTPCodec{});
  int a = 0, b = 0;
  auto ida = t.attach([&](std::span<const uint8_t> p) { a += static_cast<int>(p.size()); });
  t.attach([&](std::span<const uint8_t>) { ++b; });
  auto p = packet(0x80, {1});
  ASSERT_TRUE(t.writeRTP(p));
  ASSERT_TRUE(t.writeRTP(p));
  // Each packet is 13 bytes, header and one payload byte, so two writes add up to 26.
  EXPECT_EQ(a, 26);
  EXPECT_EQ(b, 2);
  t.detach(ida);
  ASSERT_TRUE(t.writeRTP(p));
  EXPECT_EQ(a, 26);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(t.sinkCount(), 1u);
  // Three bytes are refused with an error before any sink is called, so b stays at 3.
  EXPECT_FALSE(t.writeRTP(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(b, 3);
}

TEST(RTPTrack, RewritesOnceAndSharesThePacketWithEverySink) {
  // A fixed SSRC and a payload type other than the default make every byte of the expected packet
  // known in advance.
  RTPTrack t("video", "vr-cam", RTPCodec{.payloadType = 100}, systemClock(), 0x0A0B0C0D);
  EXPECT_EQ(t.ssrc(), 0x0A0B0C0Du);
  std::vector<RTPTrack::Packet> got;
  std::vector<uint8_t> seen;
  auto keep = [&](std::span<const RTPTrack::Packet> ps) { got.insert(got.end(), ps.begin(), ps.end()); };
  t.attachShared(keep);
  t.attachShared(keep);
  // A plain sink has to copy: its span is good only for the length of the call, while keep holds
  // on to the shared pointers.
  t.attach([&](std::span<const uint8_t> p) { seen.assign(p.begin(), p.end()); });
  std::vector<uint8_t> ext = {0xBE, 0xDE, 0x00, 0x01, 0x10, 0xFF, 0x00, 0x00, 7, 8};
  ASSERT_TRUE(t.writeRTP(packet(0x90, ext)));
  ASSERT_EQ(got.size(), 2u);
  // Comparing shared pointers compares addresses, so equal contents in two buffers would not pass.
  EXPECT_EQ(got[0], got[1]) << "one buffer for every sink";
  auto bytes = got[0]->bytes();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            (std::vector<uint8_t>{0x80, 0x80 | 100, 0x12, 0x34, 0, 0, 0, 1, 0x0A, 0x0B, 0x0C, 0x0D, 7, 8}));
  EXPECT_EQ(seen, std::vector<uint8_t>(bytes.begin(), bytes.end()));

  // A header extension that runs past the packet reaches nobody, and the feeder goes on.
  got.clear();
  EXPECT_TRUE(t.writeRTP(packet(0x90, {0xBE, 0xDE, 0x00, 0x09})));
  EXPECT_TRUE(got.empty());

  RTPTrack a("video", "vr-cam", RTPCodec{}), b("video", "vr-cam", RTPCodec{});
  EXPECT_NE(a.ssrc(), 0u);
  // Random draws could in principle collide, at odds of about one in four billion.
  EXPECT_NE(a.ssrc(), b.ssrc()) << "tracks draw their own SSRCs";
}

TEST(RTPTrack, HandsOnAFrameOnceItIsComplete) {
  // Packets of RTP timestamp ts, the last with the marker bit when marker is set.
  auto framePacket = [](uint8_t ts, uint16_t seq, bool marker) {
    auto p = packet(0x80, {uint8_t(seq)});
    // Replaces the helper's marker, which would otherwise complete a frame with each packet.
    p[1] = marker ? 0x80 | 96 : 96;
    p[2] = uint8_t(seq >> 8), p[3] = uint8_t(seq);
    p[7] = ts;
    return p;
  };
  RTPTrack t("video", "vr-cam", RTPCodec{});
  std::vector<std::vector<uint16_t>> batches;  // sequence numbers of each batch handed on
  t.attachShared([&](std::span<const RTPTrack::Packet> ps) {
    auto& b = batches.emplace_back();
    for (const auto& p : ps) b.push_back(uint16_t((p->bytes()[2] << 8) | p->bytes()[3]));
  });
  ASSERT_TRUE(t.writeRTP(framePacket(1, 1, false)));
  ASSERT_TRUE(t.writeRTP(framePacket(1, 2, false)));
  EXPECT_TRUE(batches.empty()) << "the frame is not complete yet";
  ASSERT_TRUE(t.writeRTP(framePacket(1, 3, true)));
  ASSERT_EQ(batches, (std::vector<std::vector<uint16_t>>{{1, 2, 3}}));

  // A frame whose marker never came ends where the next one begins.
  ASSERT_TRUE(t.writeRTP(framePacket(2, 4, false)));
  // This one call delivers twice: the changed timestamp releases packet 4, then the marker
  // releases packet 5.
  ASSERT_TRUE(t.writeRTP(framePacket(3, 5, true)));
  EXPECT_EQ(batches, (std::vector<std::vector<uint16_t>>{{1, 2, 3}, {4}, {5}}));

  // A very large frame goes in parts.
  batches.clear();
  // Sends 65 unmarked packets, numbered 100 to 164. The 64th fills a batch and sends it off;
  // number 164 waits for the rest of its frame.
  for (uint16_t i = 0; i < RTPTrack::kMaxBatch + 1; ++i) ASSERT_TRUE(t.writeRTP(framePacket(4, 100 + i, false)));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), RTPTrack::kMaxBatch);
  ASSERT_TRUE(t.writeRTP(framePacket(4, 200, true)));
  ASSERT_EQ(batches.size(), 2u);
  // The waiting packet 164 leaves together with the marked one.
  EXPECT_EQ(batches[1], (std::vector<uint16_t>{uint16_t(100 + RTPTrack::kMaxBatch), 200}));
}

TEST(RTPTrack, KeyframeRequestsAreRateLimited) {
  FakeClock clock;
  RTPTrack t("video", "vr-cam", RTPCodec{}, clock);
  EXPECT_FALSE(t.requestKeyframe()) << "no requester yet";
  int n = 0;
  t.setKeyframeRequester([&] { ++n; });
  EXPECT_TRUE(t.requestKeyframe());
  EXPECT_FALSE(t.requestKeyframe());
  // The refused call above did not restart the interval, which still runs from the first request:
  // 499 ms is too early, 500 ms is enough.
  clock.advance(RTPTrack::kMinKeyframeInterval - std::chrono::milliseconds(1));
  EXPECT_FALSE(t.requestKeyframe());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(t.requestKeyframe());
  EXPECT_EQ(n, 2);
}

TEST(RTPTrack, AJoiningReceiverAsksForAKeyframeUnlessOneIsOnItsWay) {
  FakeClock clock;
  RTPTrack t("video", "vr-cam", RTPCodec{}, clock);
  EXPECT_FALSE(t.requestKeyframeForNewReceiver()) << "no requester yet";
  int n = 0;
  t.setKeyframeRequester([&] { ++n; });
  t.attach([](std::span<const uint8_t>) {});
  // 0x10 is a descriptor with only the start bit set; the low bit of the next byte is clear for a
  // key frame and set for an inter frame.
  auto vp8 = [](bool key) { return packet(0x80, {0x10, uint8_t(key ? 0x00 : 0x01), 0x9d}); };

  EXPECT_TRUE(t.requestKeyframeForNewReceiver());
  EXPECT_FALSE(t.requestKeyframeForNewReceiver()) << "the keyframe asked for serves the second too";
  EXPECT_FALSE(t.requestKeyframe()) << "a receiver's own request stays rate-limited";
  ASSERT_TRUE(t.writeRTP(vp8(false)));
  EXPECT_FALSE(t.requestKeyframeForNewReceiver()) << "an inter frame is not what was asked for";
  // Writing the keyframe settles the outstanding request, so the next join is not held back
  // although only 50 ms have passed.
  ASSERT_TRUE(t.writeRTP(vp8(true)));
  clock.advance(std::chrono::milliseconds(50));
  EXPECT_TRUE(t.requestKeyframeForNewReceiver()) << "the keyframe went out before this receiver joined";
  // The join just before restarted the interval, and a receiver's own request is bound by it
  // whether or not a keyframe is awaited.
  EXPECT_FALSE(t.requestKeyframe());
  // No keyframe was written after the second request, so it is still outstanding; only the full
  // 500 ms lets the next join through.
  clock.advance(RTPTrack::kMinKeyframeInterval);
  EXPECT_TRUE(t.requestKeyframeForNewReceiver()) << "a keyframe that never came is asked for again";
  // The requests that went out were at 0, 50 and 550 ms.
  EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace velorand
