#include "cot/ipv4_reassembler.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace velorand {
namespace {

using namespace std::chrono_literals;

// One IPv4 packet; offset in bytes (a multiple of 8), mf = more fragments.
std::string ipPacket(uint32_t src, uint16_t id, uint32_t offset, bool mf, std::string_view payload,
                     size_t padding = 0, size_t hl = 20) {
  std::string p(hl, '\0');
  // The low four bits count the header in 4-byte words, so hl must be a multiple of 4: 20 gives
  // 0x45 and 24 gives 0x46.
  p[0] = static_cast<char>(0x40 | (hl / 4));
  // Padding stays out of the total length, which is how the reassembler can tell it from data.
  size_t total = hl + payload.size();
  p[2] = static_cast<char>(total >> 8), p[3] = static_cast<char>(total);
  p[4] = static_cast<char>(id >> 8), p[5] = static_cast<char>(id);
  // The field counts in units of 8 bytes: offset 1480 becomes 185 (0xb9), and with more fragments
  // to come the value is 0x20b9.
  uint32_t fo = (offset / 8) | (mf ? 0x2000 : 0);
  p[6] = static_cast<char>(fo >> 8), p[7] = static_cast<char>(fo);
  // TTL 1 and protocol 17 (UDP) only make the packet realistic. The reassembler reads neither, nor
  // the checksum, which stays zero.
  p[8] = 1, p[9] = 17;
  for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<char>(src >> (24 - 8 * i));
  p[16] = static_cast<char>(239), p[17] = 2, p[18] = 3, p[19] = 1;
  for (size_t i = 20; i < hl; ++i) p[i] = 1;  // NOP options
  return p + std::string(payload) + std::string(padding, '\xee');
}

// Steps of 7 repeat only after 256 bytes. Pieces cut at 1480 start 200 bytes into that cycle, so
// swapped fragments would not compare equal.
std::string payloadOf(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

const uint32_t kSrcA = 0x0a000001, kSrcB = 0x0a000002;

TEST(Ipv4Reassembler, UnfragmentedPacketIsReturnedWithoutPadding) {
  Ipv4Reassembler r;
  MonoTime now = MonoTime(1000s);
  auto whole = ipPacket(kSrcA, 1, 0, false, "hello");
  auto got = r.add(whole + "\xee\xee\xee\xee", now);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, whole);
  EXPECT_EQ(r.pendingDatagrams(), 0u);
}

TEST(Ipv4Reassembler, ThreeFragmentsInAnyOrderGiveTheWholeDatagramOnce) {
  std::string data = payloadOf(3000, 'a');
  std::string whole = ipPacket(kSrcA, 77, 0, false, data);
  std::vector<std::string> frags = {
      ipPacket(kSrcA, 77, 0, true, data.substr(0, 1480), 0, 24),  // options on the first fragment only
      ipPacket(kSrcA, 77, 1480, true, data.substr(1480, 1480)),
      ipPacket(kSrcA, 77, 2960, false, data.substr(2960), 6),  // with link padding
  };
  // The reassembled header is the first fragment's (options kept), length rewritten.
  std::string want = ipPacket(kSrcA, 77, 0, false, data, 0, 24);
  std::vector<int> order = {0, 1, 2};
  // The order starts sorted, so next_permutation visits all six arrival orders, each with a fresh
  // reassembler.
  do {
    Ipv4Reassembler r;
    MonoTime now = MonoTime(1000s);
    std::vector<std::string> out;
    for (int i : order)
      if (auto d = r.add(frags[i], now)) out.push_back(*d);
    ASSERT_EQ(out.size(), 1u) << order[0] << order[1] << order[2];
    EXPECT_EQ(out[0], want);
    EXPECT_EQ(r.pendingDatagrams(), 0u);
    // Zero bytes left shows that whatever was charged while the parts came in was given back when
    // the entry was dropped.
    EXPECT_EQ(r.pendingBytes(), 0u);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Ipv4Reassembler, SameIDFromTwoSendersIsKeptApart) {
  Ipv4Reassembler r;
  MonoTime now = MonoTime(1000s);
  std::string a = payloadOf(16, 'a'), b = payloadOf(16, 'B');
  EXPECT_FALSE(r.add(ipPacket(kSrcA, 5, 0, true, a.substr(0, 8)), now));
  EXPECT_FALSE(r.add(ipPacket(kSrcB, 5, 0, true, b.substr(0, 8)), now));
  auto gotB = r.add(ipPacket(kSrcB, 5, 8, false, b.substr(8)), now);
  auto gotA = r.add(ipPacket(kSrcA, 5, 8, false, a.substr(8)), now);
  ASSERT_TRUE(gotA && gotB);
  EXPECT_EQ(gotA->substr(20), a);
  EXPECT_EQ(gotB->substr(20), b);
}

TEST(Ipv4Reassembler, IncompleteDatagramExpiresThirtySecondsAfterItsFirstFragment) {
  Ipv4Reassembler r;
  MonoTime t0 = MonoTime(1000s);
  std::string d = payloadOf(24, 'x');
  EXPECT_FALSE(r.add(ipPacket(kSrcA, 9, 0, true, d.substr(0, 8)), t0));
  // The second fragment comes at 20 s and must not extend the deadline, which counts from the
  // first.
  EXPECT_FALSE(r.add(ipPacket(kSrcA, 9, 8, true, d.substr(8, 8)), t0 + 20s));
  // Nothing expires without traffic; at exactly 30 s the entry still counts.
  EXPECT_TRUE(r.add(ipPacket(kSrcB, 1, 0, false, "x"), t0 + 30s));
  EXPECT_EQ(r.pendingDatagrams(), 1u);
  // A whole packet from another sender is enough to trigger expiry, because old entries are
  // cleared before the packet itself is judged.
  EXPECT_TRUE(r.add(ipPacket(kSrcB, 2, 0, false, "x"), t0 + 30s + 1ms));
  EXPECT_EQ(r.pendingDatagrams(), 0u);
  EXPECT_EQ(r.pendingBytes(), 0u);
  // The late last fragment starts a new entry and completes nothing.
  EXPECT_FALSE(r.add(ipPacket(kSrcA, 9, 16, false, d.substr(16)), t0 + 31s));
}

TEST(Ipv4Reassembler, EmptyAndOverlappingFragments) {
  MonoTime now = MonoTime(1000s);
  std::string d = payloadOf(24, 'q');
  {
    Ipv4Reassembler r;  // an empty fragment at 8 waits for the real data, which replaces it
    EXPECT_FALSE(r.add(ipPacket(kSrcA, 3, 8, true, ""), now));
    EXPECT_FALSE(r.add(ipPacket(kSrcA, 3, 0, true, d.substr(0, 8)), now));
    // The end is now known, but the chain stops at 8 where the part is empty. Replacing that part
    // restarts the walk, which then goes 8, 16, 24 and completes.
    EXPECT_FALSE(r.add(ipPacket(kSrcA, 3, 16, false, d.substr(16)), now));
    auto got = r.add(ipPacket(kSrcA, 3, 8, true, d.substr(8, 8)), now);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->substr(20), d);
  }
  {
    Ipv4Reassembler r;  // boundaries that never line up: nothing is handed on, the entry expires
    EXPECT_FALSE(r.add(ipPacket(kSrcA, 4, 0, true, d.substr(0, 16)), now));
    EXPECT_FALSE(r.add(ipPacket(kSrcA, 4, 8, true, d.substr(8, 8)), now));
    // The total becomes 26, but the chain from 0 reaches 16 and no part starts there, so the entry
    // stays pending.
    EXPECT_FALSE(r.add(ipPacket(kSrcA, 4, 24, false, "zz"), now));
    EXPECT_EQ(r.pendingDatagrams(), 1u);
    r.add(ipPacket(kSrcB, 1, 0, false, "x"), now + 31s);
    EXPECT_EQ(r.pendingDatagrams(), 0u);
  }
  {
    Ipv4Reassembler r;  // a later fragment at the same offset replaces the earlier one
    EXPECT_FALSE(r.add(ipPacket(kSrcA, 6, 0, true, std::string(16, 'o')), now));
    EXPECT_FALSE(r.add(ipPacket(kSrcA, 6, 0, true, d.substr(0, 16)), now));
    auto got = r.add(ipPacket(kSrcA, 6, 16, false, d.substr(16)), now);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->substr(20), d);
  }
}

TEST(Ipv4Reassembler, MalformedPacketsGiveNothing) {
  Ipv4Reassembler r;
  MonoTime now = MonoTime(1000s);
  std::string ok = ipPacket(kSrcA, 1, 0, false, "data");
  std::string shortHl = ok;
  shortHl[0] = 0x44;  // 16-byte header
  std::string bigTotal = ok;
  // The header claims 25 bytes while the packet has 24.
  bigTotal[3] = static_cast<char>(ok.size() + 1);
  std::string smallTotal = ok;
  smallTotal[2] = 0, smallTotal[3] = 10;
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"one byte", "\x45"},
      {"header length below 20", shortHl},
      {"total beyond the packet", bigTotal},
      {"total below the header", smallTotal},
      {"fragment reaching past 65535", ipPacket(kSrcA, 2, 65528, false, std::string(100, 'x'))},
  };
  for (const auto& [what, pkt] : cases) EXPECT_FALSE(r.add(pkt, now)) << what;
  // The oversized fragment (20 + 65528 + 100 = 65648 bytes) is refused before an entry is made, so
  // it leaves nothing behind.
  EXPECT_EQ(r.pendingDatagrams(), 0u);
}

TEST(Ipv4Reassembler, FragmentFloodStaysWithinTheByteCapOldestFirst) {
  const size_t cap = 256 << 10;
  Ipv4Reassembler r({.timeout = 30s, .maxPendingBytes = cap});
  MonoTime now = MonoTime(1000s);
  std::string chunk(1000, 'f');
  // 5000 senders each start a datagram whose last fragment never comes.
  for (uint32_t i = 0; i < 5000; ++i) {
    // Each entry is charged 160 + 20 + 80 + 1000 = 1260 bytes, so 208 of them fit under the
    // 262144-byte cap and the next one pushes out the oldest.
    EXPECT_FALSE(r.add(ipPacket(0x0a100000 + i, static_cast<uint16_t>(i), 0, true, chunk), now));
    ASSERT_LE(r.pendingBytes(), cap);
  }
  EXPECT_LT(r.pendingDatagrams(), 5000u);
  // The newest flood entry is still pending; the oldest was dropped to make room.
  EXPECT_FALSE(r.add(ipPacket(0x0a100000 + 4999, 4999, 1000, true, chunk), now));
  auto newest = r.add(ipPacket(0x0a100000 + 4999, 4999, 2000, false, "end"), now);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->size(), 20u + 2003u);
  // The first sender's opening fragment is gone, so this last piece starts a new entry that has no
  // header and cannot complete.
  EXPECT_FALSE(r.add(ipPacket(0x0a100000, 0, 1000, false, "end"), now));

  // A legitimate datagram still gets through during the flood.
  std::string d = payloadOf(3000, 'L');
  EXPECT_FALSE(r.add(ipPacket(kSrcA, 42, 0, true, d.substr(0, 1480)), now));
  EXPECT_FALSE(r.add(ipPacket(kSrcA, 42, 1480, true, d.substr(1480, 1480)), now));
  auto got = r.add(ipPacket(kSrcA, 42, 2960, false, d.substr(2960)), now);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->substr(20), d);

  // Tiny fragments are charged for their bookkeeping too.
  Ipv4Reassembler tiny({.timeout = 30s, .maxPendingBytes = cap});
  // Counted by payload alone, 20000 × 8 = 160000 bytes would fit under the cap and every entry
  // would stay. With overhead each costs 160 + 80 + 8 = 248, which leaves room for 1057.
  for (uint32_t i = 0; i < 20000; ++i) tiny.add(ipPacket(0x0b000000 + i, 1, 8, true, "12345678"), now);
  EXPECT_LE(tiny.pendingBytes(), cap);
  EXPECT_LT(tiny.pendingDatagrams(), cap / 100);
}

// One sender cannot take the room others need: past its share, what it adds is dropped, and
// another sender's datagram, begun before the flood, still completes.
TEST(Ipv4Reassembler, OneSenderIsHeldToItsShare) {
  const size_t cap = 256 << 10, share = 64 << 10;
  Ipv4Reassembler r({.timeout = 30s, .maxPendingBytes = cap, .maxPendingBytesPerSource = share});
  MonoTime now = MonoTime(1000s);
  std::string d = payloadOf(3000, 'L');
  EXPECT_FALSE(r.add(ipPacket(kSrcA, 42, 0, true, d.substr(0, 1480)), now));
  const std::string chunk(1000, 'f');
  for (uint32_t i = 0; i < 2000; ++i) {
    EXPECT_FALSE(r.add(ipPacket(kSrcB, static_cast<uint16_t>(i), 0, true, chunk), now));
    ASSERT_LE(r.pendingBytesOf(kSrcB), share);
  }
  EXPECT_GT(r.pendingBytesOf(kSrcB), share / 2) << "the sender keeps what fits its share";
  EXPECT_FALSE(r.add(ipPacket(kSrcA, 42, 1480, true, d.substr(1480, 1480)), now));
  auto got = r.add(ipPacket(kSrcA, 42, 2960, false, d.substr(2960)), now);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->substr(20), d);
  EXPECT_EQ(r.pendingBytesOf(kSrcA), 0u);

  // Expiry gives the share back.
  EXPECT_FALSE(r.add(ipPacket(kSrcB, 9999, 0, true, chunk), now + 31s));
  EXPECT_LT(r.pendingBytesOf(kSrcB), 2 * chunk.size());
}

}  // namespace
}  // namespace velorand
