#include "base/byte_budget.h"

#include <limits>

#include <gtest/gtest.h>

namespace velorand {
namespace {

TEST(ByteBudget, ChargesAreCappedPerClientAndInTotalAndGoWithTheirHolder) {
  auto budget = std::make_shared<ByteBudget>(100, 60);
  auto a1 = budget->open("a");
  auto a2 = budget->open("a");
  auto b = budget->open("b");
  struct Step {
    ByteBudget::Charge* charge;
    size_t to;
    bool ok;
    size_t heldByA, held;
  } steps[] = {
      {&a1, 40, true, 40, 40},
      {&a2, 20, true, 60, 60},
      {&a2, 21, false, 60, 60},  // past a's share: unchanged
      {&b, 41, false, 60, 60},   // past the total
      {&b, 40, true, 60, 100},
      {&a1, 10, true, 30, 70},  // shrinking always succeeds
      {&a2, 50, true, 60, 100},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.to));
    EXPECT_EQ(s.charge->resize(s.to), s.ok);
    EXPECT_EQ(budget->heldBy("a"), s.heldByA);
    EXPECT_EQ(budget->held(), s.held);
  }
  EXPECT_FALSE(budget->hasRoom("a"));
  EXPECT_FALSE(budget->hasRoom("c"));  // nothing left in total
  {
    ByteBudget::Charge moved = std::move(a2);
    EXPECT_EQ(moved.bytes(), 50u);
    EXPECT_EQ(a2.bytes(), 0u);
    EXPECT_EQ(budget->held(), 100u);
  }
  // The moved charge went with its scope; a2's moved-from shell gives nothing back twice.
  a2.release();
  EXPECT_EQ(budget->heldBy("a"), 10u);
  EXPECT_EQ(budget->held(), 50u);
  EXPECT_TRUE(budget->hasRoom("c"));
  b = budget->open("c");  // assigning over a charge gives it back
  EXPECT_EQ(budget->heldBy("b"), 0u);
  EXPECT_EQ(budget->held(), 10u);
}

TEST(ByteBudget, AChargeOutlivesTheBudgetsLastOtherOwner) {
  ByteBudget::Charge c;
  {
    auto budget = std::make_shared<ByteBudget>(10, 10);
    c = budget->open("a");
    EXPECT_TRUE(c.resize(10));
  }
  c.release();
  EXPECT_EQ(c.bytes(), 0u);
  ByteBudget::Charge unlimited;
  const size_t huge = std::numeric_limits<size_t>::max() / 2;  // 1 << 40 is no size_t on the routers
  EXPECT_TRUE(unlimited.resize(huge)) << "a charge of no budget limits nothing";
  EXPECT_EQ(unlimited.bytes(), huge);
}

}  // namespace
}  // namespace velorand
