/*
 * Pins the text form, parsing and arithmetic of Time, and how FakeClock moves its two faces.
 * Expected values are fixed instants or distances from a fake clock's start, so results depend on
 * neither the current time nor the machine's zone.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

TEST(Time, ZeroTimeIsYearOne) {
  Time t;
  EXPECT_TRUE(t.isZero());
  EXPECT_EQ(t.rfc3339(), "0001-01-01T00:00:00Z");
}

TEST(Time, RFC3339FractionsAndOffsets) {
  EXPECT_EQ(Time::fromUnix(1700000000, 0).rfc3339(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(Time::fromUnix(1700000000, 500000000).rfc3339(), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(Time::fromUnix(1700000000, 123456789).rfc3339(), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(Time::fromUnix(1700000000, 1000, 3600).rfc3339(), "2023-11-14T23:13:20.000001+01:00");
  EXPECT_EQ(Time::fromUnix(1700000000, 0, -(5 * 3600 + 30 * 60)).rfc3339(), "2023-11-14T16:43:20-05:30");
}

TEST(Time, ParseRoundTrips) {
  // Each text is already in the form rfc3339 writes, with no trailing fraction zeros and "Z" for
  // offset zero; otherwise a correct parse would still fail the comparison.
  for (const char* s : {"2023-11-14T22:13:20Z", "2023-11-14T22:13:20.5Z", "2023-11-14T23:13:20.000001+01:00",
                        "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "2024-02-29T00:00:00-08:00"}) {
    auto t = Time::parseRFC3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(t->rfc3339(), s);
  }
  auto z = Time::parseRFC3339("0001-01-01T00:00:00Z");
  EXPECT_TRUE(z->isZero());
}

TEST(Time, ParseRejectsMalformed) {
  for (const char* s : {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-13-01T00:00:00Z", "2023-02-30T00:00:00Z",
                        "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0100",
                        "2023-11-14T25:13:20Z", "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(Time::parseRFC3339(s).has_value()) << s;
  }
}

TEST(Time, DifferenceIsOffsetIndependentAndSaturates) {
  auto a = *Time::parseRFC3339("2023-11-14T23:13:20+01:00");
  auto b = *Time::parseRFC3339("2023-11-14T22:13:05Z");
  EXPECT_EQ(a - b, std::chrono::seconds(15));
  // The two sides carry different offsets, 3600 and 0, and still compare equal.
  EXPECT_EQ(a, b + std::chrono::seconds(15));
  // The gap is over 2000 years, while 64-bit nanoseconds span about 292 years each way.
  EXPECT_EQ(Time::fromUnix(1700000000, 0) - Time(), Duration::max());
}

TEST(Time, FakeClockFacesMoveTogetherExceptForAWallStep) {
  using namespace std::chrono_literals;
  FakeClock c;
  const Time w0 = c.now();
  const MonoTime m0 = c.monotonic();
  EXPECT_NE(m0, MonoTime{}) << "the fake monotonic clock must not start at \"never\"";
  c.advance(1500ms);
  EXPECT_EQ(c.now() - w0, 1500ms);
  EXPECT_EQ(c.monotonic() - m0, 1500ms);
  // From here the wall time goes back an hour, while the monotonic reading must stay at 1.5 s past
  // its start.
  c.stepWall(-1h);
  EXPECT_EQ(c.now() - w0, 1500ms - 1h);
  EXPECT_EQ(c.monotonic() - m0, 1500ms);
  c.setWall(w0 + 1h);
  EXPECT_EQ(c.now(), w0 + 1h);
  EXPECT_EQ(c.monotonic() - m0, 1500ms);
}

}  // namespace
}  // namespace velorand
