/*
 * Drives the gate with a fake clock to check when it opens and what it counts.
 */
#include "base/rare_log.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

using namespace std::chrono_literals;

TEST(RareLog, FirstPassesThenOnePerPeriodWithTheCountHeldBack) {
  FakeClock clock;
  RareLog gate(clock, 1min);
  EXPECT_EQ(gate.note(), 1u);
  EXPECT_EQ(gate.note(), 0u);
  EXPECT_EQ(gate.note(), 0u);
  clock.stepWall(2h);  // a wall step is no period
  EXPECT_EQ(gate.note(), 0u);
  clock.advance(1min);
  // Three held-back calls plus this one make 4, and the count restarts.
  EXPECT_EQ(gate.note(), 4u);
  EXPECT_EQ(gate.note(), 0u);
}

}  // namespace
}  // namespace velorand
