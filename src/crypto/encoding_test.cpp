/*
 * Checks the hex and base64 codecs against fixed vectors, with no outside tool. The base64 cases
 * run both directions and then pin the exact error text, so a change in how the failing offset is
 * computed shows up here as well as a wrong result.
 */
#include "crypto/encoding.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

TEST(Encoding, Base64KnownVectorsRoundTrip) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(base64Encode(raw), enc);
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec) << enc << ": " << dec.error().text;
    EXPECT_EQ(*dec, raw);
  }
}

TEST(Encoding, Base64RejectsMalformedInput) {
  // The offset depends on the failure: "Zg" ends inside a quartet and reports its start, 0, while
  // "Zg=" reports 3, the end of the text.
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},       // missing padding
      {"Zg=", "illegal base64 data at input byte 3"},      // half the padding
      {"Z===", "illegal base64 data at input byte 1"},     // padding too early
      {"Zm9v-A==", "illegal base64 data at input byte 4"}, // URL alphabet
      {"Zg==Zg==", "illegal base64 data at input byte 4"}, // data after padding
      {"Zm8==", "illegal base64 data at input byte 4"},    // one '=' too many
      {"Zm9v YQ==", "illegal base64 data at input byte 4"},
  };
  for (const auto& [in, err] : cases) {
    auto r = base64Decode(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text, err) << in;
  }
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy").value(), "foobar");
}

TEST(Encoding, HexAcceptsEitherCaseAndRejectsOddOrForeign) {
  // The explicit length 4 is needed because the literal starts with a NUL, where the plain
  // constructor would stop.
  EXPECT_EQ(hexEncode(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
  EXPECT_EQ(hexDecode("007FabFF").value(), std::string("\x00\x7f\xab\xff", 4));
  EXPECT_EQ(hexDecode("").value(), "");
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
  // Even length, so it is the 'x' that gets this rejected.
  EXPECT_FALSE(hexDecode("0x12"));
}

}  // namespace
}  // namespace velorand
