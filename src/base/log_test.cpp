/*
 * Checks the shape of a formatted line and that the debug switch decides whether debugLog produces
 * one.
 */
#include "base/log.h"

#include <regex>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace velorand {
namespace {

TEST(Log, LineHasDateTimePrefixAndOneNewline) {
  std::string line = formatLogLine("[ROUTING] hello");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[ROUTING\] hello\n)"))) << line;
  // A message that already ends in a newline must not gain a second one.
  EXPECT_EQ(formatLogLine("x\n").back(), '\n');
  EXPECT_EQ(formatLogLine("x\n").find("\n\n"), std::string::npos);
}

TEST(Log, DebugLogOnlyWhenEnabled) {
  testing::LogCapture cap;
  setDebugLogging(false);
  debugLog("hidden {}", 1);
  setDebugLogging(true);
  debugLog("shown {}", 2);
  // Switched off again because the flag is process-wide and would carry over into other tests.
  setDebugLogging(false);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" [DEBUG] shown 2\n"), std::string::npos);
}

}  // namespace
}  // namespace velorand
