/*
 * Drives the history with a fake clock and mostly reads it back through its JSON. The cases cover
 * the exact text, ring overwrite, slot reuse, a reading with too many originators, and a simulated
 * day of churn that must not change the memory held.
 */
#include "telemetry/mesh_history.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json_reader.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

// Puts the low 24 bits of n into the last three bytes: 1000 is 0x3e8 and gives aa:bb:cc:00:03:e8.
// The buffer fits 17 characters and the terminator.
std::string mac(int n) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "aa:bb:cc:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
  return buf;
}

// The parser's size limit is set to 4 MiB to leave room for a full ring. A parse failure is
// recorded and gives an empty array, which then fails the callers' size checks.
boost::json::array samplesOf(const MeshHistory& h) {
  auto v = parseJSON(h.toJSON(), {.maxBytesBase = 4 << 20});
  EXPECT_TRUE(v.has_value());
  if (!v) return {};
  return v->as_object().at("samples").as_array();
}

TEST(MeshHistoryTest, AnswerShapeOldestFirstWithAgesAndUnknownBattery) {
  FakeClock clock;
  MeshHistory h(clock);
  h.record({.links = {{"aa:bb:cc:dd:ee:03", 121}, {"aa:bb:cc:dd:ee:02", 200}}, .streams = 2});
  clock.advance(10s);
  // A TQ of 300 is beyond the stored byte and comes back as 255.
  h.record({.links = {{"aa:bb:cc:dd:ee:02", 300}}, .batteryPercent = 87, .batteryVoltage = 3.91, .streams = 1,
            .viewers = 4});
  // The samples are now 20.5 and 10.5 seconds old; ages are cut to whole seconds, so 20 and 10.
  clock.advance(10500ms);
  EXPECT_EQ(h.toJSON(),
            R"({"intervalSeconds":10,"capacity":360,"samples":[)"
            R"({"agoSeconds":20,"batteryPercent":null,"batteryVoltage":null,"streams":2,"viewers":0,)"
            R"("tq":{"aa:bb:cc:dd:ee:02":200,"aa:bb:cc:dd:ee:03":121}},)"
            R"({"agoSeconds":10,"batteryPercent":87,"batteryVoltage":3.91,"streams":1,"viewers":4,)"
            R"("tq":{"aa:bb:cc:dd:ee:02":255}}]})");
}

TEST(MeshHistoryTest, FullRingDropsOldestSample) {
  FakeClock clock;
  MeshHistory h(clock, 10s, 3);
  // Samples 4 and 5 overwrite 1 and 2. Sample 3 was stamped at 20 s and the clock ends at 50 s,
  // hence its age of 30.
  for (int i = 1; i <= 5; ++i) {
    h.record({.streams = i});
    clock.advance(10s);
  }
  auto samples = samplesOf(h);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].as_object().at("streams").as_int64(), 3);
  EXPECT_EQ(samples[2].as_object().at("streams").as_int64(), 5);
  EXPECT_EQ(samples[0].as_object().at("agoSeconds").as_int64(), 30);
}

TEST(MeshHistoryTest, NewOriginatorTakesTheLeastRecentlySeenSlot) {
  FakeClock clock;
  MeshHistory h(clock, 10s, 10);
  HistoryReading all;
  // Fills all 64 slots, so that a further name has to evict one.
  for (int i = 0; i < 64; ++i) all.links.push_back({mac(i), 100});
  h.record(all);
  // Every originator but number 7 is heard again; then a new one appears.
  HistoryReading again;
  for (int i = 0; i < 64; ++i)
    if (i != 7) again.links.push_back({mac(i), 150});
  h.record(again);
  // Number 7 was last seen in sample 1 and the others in sample 2, so its slot is the one taken.
  h.record({.links = {{mac(1000), 90}}});

  std::set<std::string> keys;
  for (const auto& s : samplesOf(h))
    for (const auto& kv : s.as_object().at("tq").as_object()) keys.insert(std::string(kv.key()));
  EXPECT_EQ(keys.size(), 64u);
  EXPECT_FALSE(keys.contains(mac(7)));  // forgotten, in the older samples too
  EXPECT_TRUE(keys.contains(mac(1000)));
  // The newcomer's slot held number 7's values: they must not show up under its name.
  auto samples = samplesOf(h);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_FALSE(samples[0].as_object().at("tq").as_object().contains(mac(1000)));
}

TEST(MeshHistoryTest, OneReadingWithMoreOriginatorsThanSlotsKeepsSixtyFour) {
  FakeClock clock;
  MeshHistory h(clock);
  HistoryReading r;
  // The first 64 names take all the slots and carry this sample's number, so the 65th finds
  // nothing to evict and recording of links stops there.
  for (int i = 0; i < 100; ++i) r.links.push_back({mac(i), 200});
  r.links.push_back({"a-name-longer-than-any-mac-address", 200});
  h.record(r);
  auto samples = samplesOf(h);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].as_object().at("tq").as_object().size(), 64u);
}

// A day of samples with originators coming and going, more than there are slots: the ring
// holds what it held at the start, within the bound the README states, and answers name at
// most 64 originators.
TEST(MeshHistoryTest, MemoryStaysWithinBoundThroughLongChurn) {
  FakeClock clock;
  MeshHistory h(clock);
  const size_t atStart = h.heldBytes();
  EXPECT_LE(atStart, MeshHistory::kMaxHeldBytesAtDefault);
  int next = 0;
  // 8640 ticks of 10 seconds make 24 hours, which fills the 360-entry ring 24 times over.
  for (int tick = 0; tick < 8640; ++tick) {
    HistoryReading r{.batteryPercent = tick % 101, .batteryVoltage = 3.5 + (tick % 7) * 0.1, .streams = tick % 5};
    for (int k = 0; k < 40; ++k) r.links.push_back({mac(k), 200});  // stable neighbours
    // The 40 stable names come first and keep their slots. Of the 30 new ones, 24 take the
    // remaining slots from the previous tick's passers-by and 6 go unrecorded. next is never
    // reset, so no passer-by returns.
    for (int k = 0; k < 30; ++k) r.links.push_back({mac(100000 + next++), k});  // passers-by
    h.record(r);
    clock.advance(10s);
  }
  EXPECT_EQ(h.size(), MeshHistory::kDefaultCapacity);
  EXPECT_EQ(h.heldBytes(), atStart);
  EXPECT_LE(h.heldBytes(), MeshHistory::kMaxHeldBytesAtDefault);
  std::set<std::string> keys;
  for (const auto& s : samplesOf(h))
    for (const auto& kv : s.as_object().at("tq").as_object()) keys.insert(std::string(kv.key()));
  EXPECT_LE(keys.size(), MeshHistory::kMaxOriginators);
  // The stable neighbours are in every sample, so at least their 40 names must appear.
  EXPECT_GE(keys.size(), 40u);
}

}  // namespace
}  // namespace velorand
