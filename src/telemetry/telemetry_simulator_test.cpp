#include "telemetry/telemetry_simulator.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

TEST(TelemetrySimulatorTest, FeedsBothRecordsUntilStopped) {
  FakeClock clock;
  GPSData gps(clock);
  BatteryData battery(clock);
  std::atomic<bool> returned{false};
  std::jthread t([&](std::stop_token st) {
    runTelemetrySimulator(st, gps, battery, 2ms);
    returned = true;
  });
  ASSERT_TRUE(testing::waitUntil([&] { return !gps.GetData().Time.isZero() && !battery.GetData().Time.isZero(); }))
      << "the simulator never wrote the records";
  GPSReading g = gps.GetData();
  EXPECT_EQ(g.Lat, 34.0522);
  EXPECT_EQ(g.Lon, -118.2437);
  EXPECT_EQ(g.Alt, 100.0);
  EXPECT_EQ(g.Speed, 5.0);
  EXPECT_TRUE(g.Fix);
  EXPECT_EQ(g.Satellite, 8);
  BatteryReading b = battery.GetData();
  EXPECT_EQ(b.Voltage, 12.6);
  EXPECT_EQ(b.Percentage, 95);
  EXPECT_EQ(b.Current, 0.5);

  // It keeps refreshing: a later write carries a later time.
  clock.advance(1s);
  EXPECT_TRUE(testing::waitUntil([&] { return gps.GetData().Time == clock.now(); })) << "no refresh after the first write";

  t.request_stop();
  EXPECT_TRUE(testing::waitUntil([&] { return returned.load(); })) << "the simulator did not end on the stop signal";
}

TEST(TelemetrySimulatorTest, StopsDuringItsWait) {
  GPSData gps;
  BatteryData battery;
  std::atomic<bool> returned{false};
  std::jthread t([&](std::stop_token st) {
    runTelemetrySimulator(st, gps, battery, 1h);
    returned = true;
  });
  t.request_stop();
  EXPECT_TRUE(testing::waitUntil([&] { return returned.load(); })) << "the simulator did not end on the stop signal";
  EXPECT_TRUE(gps.GetData().Time.isZero());
}

}  // namespace
}  // namespace velorand
