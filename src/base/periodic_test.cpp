/*
 * Checks the two blocking waits in both orders: a stop requested before the wait begins, and one
 * requested from another thread, possibly while it blocks.
 */
#include "base/periodic.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace velorand {
namespace {

using namespace std::chrono_literals;

TEST(SleepFor, AnswersFalseAsSoonAsTheStopSignalFires) {
  // A default token has no stop state, so only the elapsed time can end this wait.
  EXPECT_TRUE(sleepFor({}, 1ms));
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(sleepFor(stop.get_token(), std::chrono::hours(1)));
  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(sleepFor(already.get_token(), 1ms));
}

TEST(WaitForStop, ReturnsOnceTheStopSignalFires) {
  std::stop_source already;
  already.request_stop();
  waitForStop(already.get_token());
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  waitForStop(stop.get_token());
  EXPECT_TRUE(stop.stop_requested());
}

}  // namespace
}  // namespace velorand
