/*
 * Checks the broadcast arithmetic on fixed values and the interface listing against the running
 * machine, which must have a loopback interface carrying 127.0.0.1.
 */
#include "base/netif.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

TEST(NetIf, DirectedBroadcastOrsTheHostBits) {
  EXPECT_EQ(ipv4Text(directedBroadcast(0xC0A80114, 0xFFFFFF00)), "192.168.1.255");
  EXPECT_EQ(ipv4Text(directedBroadcast(0x0A000005, 0xFF000000)), "10.255.255.255");
  // A full mask leaves no host bits to set, so the address comes back unchanged.
  EXPECT_EQ(ipv4Text(directedBroadcast(0x0A000005, 0xFFFFFFFF)), "10.0.0.5");
}

TEST(NetIf, ListsLoopbackWithItsAddressAndMask) {
  auto ifs = listInterfaces();
  ASSERT_TRUE(ifs) << ifs.error().text;
  const NetInterface* lo = nullptr;
  for (const auto& n : *ifs)
    if (n.loopback()) lo = &n;
  ASSERT_NE(lo, nullptr) << "no loopback interface listed";
  EXPECT_TRUE(lo->up());
  bool found = false;
  for (const auto& a : lo->addrs)
    if (!a.v6 && a.ip == "127.0.0.1") {
      found = true;
      EXPECT_EQ(a.netmask, "255.0.0.0");
      EXPECT_EQ(a.broadcast, "127.255.255.255");
    }
  EXPECT_TRUE(found) << "127.0.0.1 not listed on " << lo->name;
  // Strictly rising indexes prove the order and also that no interface was listed twice under the
  // same index.
  for (size_t i = 1; i < ifs->size(); ++i) EXPECT_LT((*ifs)[i - 1].index, (*ifs)[i].index);
}

}  // namespace
}  // namespace velorand
