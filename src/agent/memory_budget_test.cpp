#include "agent/memory_budget.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

// The shares fit the budget they come from, at the default and at the sizes a router may set,
// and shrink and grow with it; a budget too small for the floors gets the floors.
TEST(MemoryBudget, SharesFitTheBudgetAndFollowIt) {
  const MemoryShares std24 = memorySharesOf(kDefaultMemoryBudgetMiB << 20);
  EXPECT_EQ(std24.httpBodies, size_t{4} << 20);
  EXPECT_EQ(std24.httpBodiesPerClient, size_t{1} << 20);
  EXPECT_EQ(std24.tlsSessions, 48u);
  EXPECT_EQ(std24.tlsSessionsPerClient, 6u);
  EXPECT_EQ(std24.registryRemote, size_t{3} << 20);
  EXPECT_EQ(std24.p2pQueuedPerConnection, size_t{32} << 10);
  for (size_t mib : {8, 12, 24, 48, 96}) {
    SCOPED_TRACE(mib);
    const MemoryShares s = memorySharesOf(mib << 20);
    EXPECT_LE(s.total(), mib << 20);
    EXPECT_GT(s.total(), (mib << 20) / 10 * 9) << "most of the budget is given out";
    for (size_t perClient : {s.httpBodiesPerClient, s.p2pPartialPerAddress, s.p2pBufferedPerAddress,
                             s.cotFragmentsPerSource})
      EXPECT_GE(perClient, size_t{64} << 10) << "a client's share holds one largest item";
  }
  EXPECT_LT(memorySharesOf(12 << 20).httpBodies, std24.httpBodies);
  EXPECT_GT(memorySharesOf(48 << 20).tlsSessions, std24.tlsSessions);
  const MemoryShares tiny = memorySharesOf(1 << 20);
  EXPECT_EQ(tiny.httpBodies, size_t{256} << 10);
  EXPECT_EQ(tiny.tlsSessions, 4u);
}

}  // namespace
}  // namespace velorand
