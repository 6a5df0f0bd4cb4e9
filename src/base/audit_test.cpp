/*
 * Drives an audit buffer through its public calls and checks what comes out: the retained events,
 * the captured log lines and the JSON of one event. Time comes from a fake clock, so a timestamp
 * can be compared exactly. Cases that need an empty ring or an empty capture build fresh ones
 * inside their loop, which keeps the expected counts independent of case order.
 */
#include "base/audit.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace velorand {
namespace {

// A buffer on a fake clock, with its log lines captured.
struct CapturedAudit {
  // The clock is declared before the buffer because the buffer keeps a reference to it: members
  // are built in this order and destroyed in reverse.
  FakeClock clock;
  testing::LogCapture cap;
  AuditBuffer buf{clock};
};

TEST(Audit, KeepsTheNewestHundredOldestFirst) {
  CapturedAudit a;
  EXPECT_TRUE(a.buf.getEvents().empty());
  // 101 events overwrite a single slot, while 250 take the ring past a second full turn. The
  // oldest kept is n - 99, so 101 leaves 2 to 101 and 250 leaves 151 to 250.
  for (int n : {101, 250}) {
    AuditBuffer b(a.clock);
    for (int i = 1; i <= n; ++i) b.log("Svc", "info", std::to_string(i));
    auto ev = b.getEvents();
    ASSERT_EQ(ev.size(), 100u);
    EXPECT_EQ(ev.front().message, std::to_string(n - 99));
    EXPECT_EQ(ev.back().message, std::to_string(n));
  }
}

TEST(Audit, LogLineUsesUpperCaseLevelAndEventKeepsIt) {
  CapturedAudit a;
  a.buf.log("Radio", "critical", "HaLow SPI BUS HANG detected! Physical power cycle required.");
  auto lines = a.cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" [AUDIT-CRITICAL] Radio: HaLow SPI BUS HANG detected!"), std::string::npos);
  auto ev = a.buf.getEvents();
  EXPECT_EQ(ev[0].level, "critical");
  EXPECT_EQ(ev[0].timestamp, a.clock.now());
}

TEST(Audit, LongMessagesAreCutOnACharacterBoundaryAndMarked) {
  FakeClock clock;
  const size_t max = AuditBuffer::kMaxMessageBytes;
  const std::string mark(AuditBuffer::kTruncatedMark);
  const std::string euro = "\xE2\x82\xAC";
  // With a limit of 512, 511 letters and the three-byte euro would end at byte 514, so the euro is
  // dropped; 509 letters and the euro end exactly at 512 and stay. The mark comes on top of the
  // limit.
  struct Case {
    std::string message;
    std::string stored;
  } cases[] = {
      {std::string(max, 'a'), std::string(max, 'a')},
      {std::string(max + 1, 'a'), std::string(max, 'a') + mark},
      {std::string(100000, 'b'), std::string(max, 'b') + mark},
      // The euro sign would straddle the cut: it goes whole.
      {std::string(max - 1, 'c') + euro + "tail", std::string(max - 1, 'c') + mark},
      {std::string(max - 3, 'd') + euro + "tail", std::string(max - 3, 'd') + euro + mark},
  };
  for (const auto& c : cases) {
    testing::LogCapture cap;
    AuditBuffer buf(clock);
    buf.log("Admin", "warning", c.message);
    auto ev = buf.getEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].message, c.stored) << "message of " << c.message.size() << " bytes";
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" [AUDIT-WARNING] Admin: " + c.stored + "\n")) << lines[0].substr(0, 80);
  }
}

TEST(Audit, ReturnedListIsACopy) {
  CapturedAudit a;
  a.buf.log("Admin", "warning", "one");
  // Taken between the two events, so a list that shared storage with the buffer would show up as a
  // changed size.
  auto before = a.buf.getEvents();
  a.buf.log("Admin", "warning", "two");
  EXPECT_EQ(before.size(), 1u);
  EXPECT_EQ(a.buf.getEvents().size(), 2u);
}

TEST(Audit, JSONForm) {
  JSONWriter w;
  // 120000000 nanoseconds must print as ".12", without trailing zeros.
  writeAuditEvent(w, AuditEvent{Time::fromUnix(1700000000, 120000000), "MediaMTX", "error", "API Unresponsive"});
  EXPECT_EQ(w.str(),
            R"({"timestamp":"2023-11-14T22:13:20.12Z","service":"MediaMTX","level":"error","message":"API Unresponsive"})");
}

}  // namespace
}  // namespace velorand
