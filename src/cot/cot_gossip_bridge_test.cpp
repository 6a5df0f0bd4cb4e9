#include "cot/cot_gossip_bridge.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {
TEST(CotGossip, Placeholder) {}
}  // namespace
}  // namespace velorand
