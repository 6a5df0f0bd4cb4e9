/*
 * Checks the duration parser, the duration formatter and quote against tables of inputs and exact
 * expected texts. The tables concentrate on the edges: both ends of the int64_t nanosecond range,
 * the spellings of the micro unit, incomplete numbers, and byte sequences that are not valid
 * UTF-8.
 */
#include "base/gotext.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParsesEveryUnitAndSign) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},          {"-0", 0ns},         {"+5s", 5s},       {"300ms", 300ms},    {"1.5h", 90min},
      {"2h45m", 165min},   {"10ns", 10ns},      {"7us", 7us},      {"7\xC2\xB5s", 7us}, {"7\xCE\xBCs", 7us},
      {"-1m30s", -90s},    {".5s", 500ms},      {"1.s", 1s},       {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    // ASSERT leaves the test on failure, so the dereference below needs a value; the streamed
    // d.error() is evaluated only when there is none.
    ASSERT_TRUE(d) << c.in << ": " << d.error().text;
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(Duration, RejectsMalformedWithGoTexts) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"10", "time: missing unit in duration \"10\""},
      {"5d", "time: unknown unit \"d\" in duration \"5d\""},
      {".s", "time: invalid duration \".s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
  };
  // The texts are compared whole, so a change of wording in the parser fails here. The overlong
  // hour count is refused while its digits are read, and the last entry is one nanosecond past
  // INT64_MAX.
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().text, c.err);
  }
  EXPECT_EQ(durationOr("abc", 30s), 30s);
  EXPECT_EQ(durationOr("", 30s), 30s);
  EXPECT_EQ(durationOr("2m", 30s), 2min);
}

TEST(Duration, FormatsLikeTheLogsExpect) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},  {10s, "10s"},      {90s, "1m30s"},         {250ms, "250ms"}, {1500us, "1.5ms"},
      {1us, "1\xC2\xB5s"}, {12ns, "12ns"}, {1h, "1h0m0s"},  {-90s, "-1m30s"},  {3723500ms, "1h2m3.5s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"}, {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // INT64_MIN is the case whose magnitude has no positive int64_t counterpart. 1h shows that zero
  // minutes and seconds are still written once a larger unit is present.
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want);
}

TEST(Quote, EscapesLikeAGoStringLiteral) {
  EXPECT_EQ(quote("mesh"), "\"mesh\"");
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  // The length is given explicitly, so the string holds exactly these two control bytes.
  EXPECT_EQ(quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
  // Bytes that start no valid rune are each written as \xNN, the rest of their sequence after them.
  const struct {
    std::string_view in, want;
  } invalid[] = {
      {"\x80", "\"\\x80\""},                                  // stray continuation
      {"a\xC3", "\"a\\xc3\""},                                // truncated at the end
      {"\xE2\x80 ", "\"\\xe2\\x80 \""},                       // cut short by ASCII
      {"\xC0\x80", "\"\\xc0\\x80\""},                         // overlong NUL
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},                // surrogate
      {"\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},       // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", "\"\\xf8\\x88\\x80\\x80\\x80\""},  // five-byte form
  };
  for (const auto& c : invalid) EXPECT_EQ(quote(c.in), c.want) << c.in;
  // U+2028 is valid UTF-8 but a line separator, so it is escaped as a rune and not byte by byte.
  EXPECT_EQ(quote("\xE2\x80\xA8"), "\"\\u2028\"");
}

}  // namespace
}  // namespace velorand
