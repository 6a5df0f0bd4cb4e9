/*
 * Tests for the varint, protobuf and length-prefix helpers. Encoders and decoders are run against
 * each other, then the decoders get hand-made bytes that must fail. The length-prefix test needs a
 * connected stream pair, since it checks what a refusal leaves unread.
 */
#include "p2p/wire.h"

#include <gtest/gtest.h>

#include "p2p/stream_pair_test_util.h"

namespace velorand::p2p {
namespace {

TEST(Varint, RoundTripsAndRejectsOverlongInput) {
  // The values sit around size steps: 127 fits one byte, 128 needs two, 300 becomes ac 02 and
  // UINT64_MAX takes ten.
  for (uint64_t v : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{300}, uint64_t{1} << 35, UINT64_MAX}) {
    Bytes b;
    appendUvarint(b, v);
    auto r = readUvarint(b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, v);
    EXPECT_EQ(r->length, b.size());
  }
  Bytes eleven(11, 0x80);
  EXPECT_FALSE(readUvarint(eleven));
  Bytes truncated{0x80, 0x80};
  EXPECT_FALSE(readUvarint(truncated));
  // A complete encoding of 16384, refused only because its third byte lies past maxBytes.
  Bytes twoBytesMax{0x80, 0x80, 0x01};
  EXPECT_FALSE(readUvarint(twoBytesMax, 2));
}

TEST(PbReader, WalksFieldsAndStopsOnMalformedInput) {
  PbWriter w;
  w.varintField(1, 1);
  w.bytesField(2, std::string_view("abc"));
  PbReader r(w.bytes());
  PbReader::Field f;
  ASSERT_TRUE(r.next(f));
  EXPECT_EQ(f.number, 1u);
  EXPECT_EQ(f.varint, 1u);
  ASSERT_TRUE(r.next(f));
  EXPECT_EQ(textOf(f.bytes), "abc");
  EXPECT_FALSE(r.next(f));
  EXPECT_FALSE(r.error());

  struct Case {
    const char* name;
    Bytes in;
  };
  // A key byte is field << 3 | wire type: 0x12 is field 2, length-delimited, and 0x13 is field 2
  // with wire type 3. The last length decodes to 4294967295.
  for (const auto& c : std::vector<Case>{{"length beyond message", {0x12, 0x05, 'a'}},
                                         {"group wire type", {0x13}},
                                         {"field zero", {0x00, 0x01}},
                                         {"truncated varint", {0x08, 0x80}},
                                         {"huge length", {0x12, 0xff, 0xff, 0xff, 0xff, 0x0f}}}) {
    PbReader bad(c.in);
    // next() returns false at a normal end too, so only error() tells the two apart.
    while (bad.next(f)) {
    }
    EXPECT_TRUE(bad.error()) << c.name;
  }
}

TEST(LengthPrefixed, RefusesBodiesOverTheLimitBeforeReadingThem) {
  auto [a, b] = makeStreamPair();
  Bytes body(100, 7);
  ASSERT_TRUE(writeLengthPrefixed(a, body));
  auto small = readLengthPrefixed(b, 99);
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().text.find("exceeds"), std::string::npos);
  ASSERT_TRUE(writeLengthPrefixed(a, body));
  // The refused body is still on the wire; skip it and read the second one whole.
  Bytes skip(100);
  ASSERT_TRUE(readExact(b, skip));
  auto ok = readLengthPrefixed(b, 100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, body);
}

}  // namespace
}  // namespace velorand::p2p
