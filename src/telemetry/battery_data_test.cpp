/*
 * Checks the battery record through its JSON text: the values before the first update, and that
 * each update takes the clock's time while a copy taken earlier keeps its own.
 */
#include "telemetry/battery_data.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

using namespace std::chrono_literals;

std::string batteryToJSON(const BatteryReading& b) {
  JSONWriter w;
  writeBattery(w, b);
  return w.take();
}

TEST(BatteryDataTest, ZeroRecordJSON) {
  BatteryData battery;
  EXPECT_EQ(batteryToJSON(battery.getData()),
            R"({"voltage":0,"percentage":0,"current":0,"time":"0001-01-01T00:00:00Z"})");
}

TEST(BatteryDataTest, UpdateStampsTimeAndCopyIsDetached) {
  FakeClock clock(Time::fromUnix(1700000000, 0));
  BatteryData battery(clock);
  battery.update(12.6, 95, 0.5);
  BatteryReading first = battery.getData();
  // Thirty seconds move the second stamp to 22:13:50, so a copy still tied to the record would
  // fail the first comparison.
  clock.advance(30s);
  battery.update(3.7, 12, 0);

  EXPECT_EQ(batteryToJSON(first), R"({"voltage":12.6,"percentage":95,"current":0.5,"time":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(batteryToJSON(battery.getData()),
            R"({"voltage":3.7,"percentage":12,"current":0,"time":"2023-11-14T22:13:50Z"})");
}

}  // namespace
}  // namespace velorand
