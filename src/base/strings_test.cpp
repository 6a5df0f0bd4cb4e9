/*
 * Pins the text helpers, mostly through tables that set accepted forms beside near misses which
 * must give nullopt. The table loops use EXPECT, so a failing row is reported and the later rows
 * still run. Formatted numbers are also parsed again, which ties the printed digits to the exact
 * double.
 */
#include "base/strings.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace velorand {
namespace {

TEST(Strings, TrimSpaceRemovesAsciiAndUnicodeBlanks) {
  EXPECT_EQ(trimSpace("  alpha \n"), "alpha");
  EXPECT_EQ(trimSpace("\t\r\n"), "");
  // The blank between x and y stays, since trimming stops at the first character that is not a
  // space.
  EXPECT_EQ(trimSpace("\xC2\xA0x y\xE3\x80\x80"), "x y");  // NBSP and ideographic space
  EXPECT_EQ(trimSpace("a"), "a");
}

TEST(Strings, UTF8PrefixNeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // 4 bytes
  // Limits 1 to 4 on "a" plus the euro sign try each cut: 2 and 3 fall inside the sign and drop it
  // whole, 4 keeps it.
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abcd", 2, "ab"},
      {"", 0, ""},
      {"a" + euro, 1, "a"},
      {"a" + euro, 2, "a"},
      {"a" + euro, 3, "a"},
      {"a" + euro, 4, "a" + euro},
      {euro + "b", 2, ""},
      {clef + clef, 7, clef},
      {clef + clef, 4, clef},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
      // Not UTF-8: a run of continuation bytes longer than any character is cut where asked.
      {"a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8Prefix(c.in, c.max), c.want) << c.in << " max " << c.max;
}

TEST(Strings, ParseDecimalInt) {
  // The two long rows are the largest long long and the value one above it, which must be refused
  // rather than wrapped.
  struct Case {
    const char* in;
    std::optional<long long> want;
  } cases[] = {
      {"8", 8},       {"-5", -5},          {"+7", 7},           {"8.5", std::nullopt}, {" 8", std::nullopt},
      {"", std::nullopt}, {"0x10", std::nullopt}, {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", std::nullopt}, {"-", std::nullopt}, {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalInt(c.in), c.want) << c.in;
}

TEST(Strings, ParseGoFloatAcceptsGoSyntaxOnly) {
  // Overflow and underflow part ways: 1e400 is refused, 1e-400 becomes 0. 0x10 is refused because
  // a hexadecimal float needs its p exponent.
  struct Case {
    const char* in;
    std::optional<double> want;
  } cases[] = {
      {"1.5", 1.5},     {"-0.2", -0.2},   {"1e3", 1000},      {".5", 0.5},       {"5.", 5},
      {"1_000", 1000},  {"0x1p-2", 0.25}, {"+inf", HUGE_VAL}, {"-Infinity", -HUGE_VAL},
      {"0.3x", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"", std::nullopt},
      {"1e400", std::nullopt}, {"_1", std::nullopt}, {"1__0", std::nullopt}, {"0x10", std::nullopt},
      {"e5", std::nullopt}, {"1e", std::nullopt}, {"infinityx", std::nullopt}, {"1e-400", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGoFloat(c.in), c.want) << c.in;
  // NaN compares unequal to itself, so these cannot be rows of the table above.
  for (const char* nan : {"nan", "NaN", "NAN"}) {
    auto v = parseGoFloat(nan);
    ASSERT_TRUE(v.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*v));
  }
  EXPECT_FALSE(parseGoFloat("-nan").has_value());
}

TEST(Strings, FormatGoFixedPlacesTheShortestDigits) {
  // 1.5e300 has the digits 15 and a point after digit 301, hence 299 zeros; 5e-324, the smallest
  // subnormal, needs 323 zeros before its 5.
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {-122.419416, "-122.419416"},
      {123456789012.5, "123456789012.5"},
      {9007199254740992.0, "9007199254740992"},
      // Beyond 2^53 the digits that read back stop short of the exact integer: zeros follow.
      {1152921504606846976.0, "1152921504606847000"},
      {1e20, "100000000000000000000"},
      {1.5e300, "15" + std::string(299, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(formatGoFixed(v), want) << v;
    // -0.0 equals 0 here, so only the text comparison above notices a lost sign.
    EXPECT_EQ(std::strtod(formatGoFixed(v).c_str(), nullptr), v) << "does not read back: " << want;
  }
}

TEST(Strings, EqualFoldIsCaseInsensitive) {
  EXPECT_TRUE(equalFold("SourceNode", "sourcenode"));
  EXPECT_FALSE(equalFold("ID", "IDs"));
}

// Go's ParseInt with base 0, as the flags and the battery gauge's i2cget words are read.
TEST(ParseGoInt, FollowsThePrefix) {
  // 08 fails because the leading 0 selects octal, and a bare 0x because x is then read as an octal
  // digit. 0x1_0000_0000_0000_0000 is 2^64, which must be refused instead of wrapping to 0.
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0x3070", 12400},
      {"0X3070", 12400},
      {"0x5A00", 0x5a00},
      {"12400", 12400},
      {"017", 15},
      {"0o17", 15},
      {"0b101", 5},
      {"0", 0},
      {"+5", 5},
      {"-0x10", -16},
      {"0x_30_70", 12400},
      {"1_000", 1000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"0x1_0000_0000_0000_0000", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"08", std::nullopt},
      {"0x30g0", std::nullopt},
      {"1__0", std::nullopt},
      {"_10", std::nullopt},
      {"10_", std::nullopt},
      {"12 34", std::nullopt},
      {"Error: Read failed", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseGoInt(c.in), c.want) << c.in;
  }
}

TEST(HTMLEscape, TheFiveCharactersAndNothingElse) {
  EXPECT_EQ(htmlEscape(R"(<a href="x">'Tom' & Jerry</a>)"),
            "&lt;a href=&#34;x&#34;&gt;&#39;Tom&#39; &amp; Jerry&lt;/a&gt;");
  // Bytes of multi-byte characters are copied one at a time and come out unchanged.
  EXPECT_EQ(htmlEscape("plain/üñï?q=1"), "plain/üñï?q=1");
  EXPECT_EQ(htmlEscape(""), "");
}

}  // namespace
}  // namespace velorand
