/*
 * Checks the simulator's line parser on its own and its loop in a background thread with an
 * interval of a few milliseconds, where the test polls the records until the expected values show.
 * The records are declared before the thread, so the thread is stopped and joined before they are
 * destroyed. Covered are the constant values, values from a rewritten file, a source supplied by a
 * replaced Env, and the end on the stop signal.
 */
#include "telemetry/telemetry_simulator.h"

#include <atomic>
#include <filesystem>
#include <fstream>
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
  // Waits for both records because a tick writes the position first and the battery second;
  // waiting for the position alone could read the battery too early.
  ASSERT_TRUE(testing::waitUntil([&] { return !gps.getData().time.isZero() && !battery.getData().time.isZero(); }))
      << "the simulator never wrote the records";
  GPSReading g = gps.getData();
  EXPECT_EQ(g.lat, 34.0522);
  EXPECT_EQ(g.lon, -118.2437);
  EXPECT_EQ(g.alt, 100.0);
  EXPECT_EQ(g.speed, 5.0);
  EXPECT_TRUE(g.fix);
  EXPECT_EQ(g.satellite, 8);
  BatteryReading b = battery.getData();
  EXPECT_EQ(b.voltage, 12.6);
  EXPECT_EQ(b.percentage, 95);
  EXPECT_EQ(b.current, 0.5);

  // It keeps refreshing: a later write carries a later time.
  clock.advance(1s);
  // The record can only carry the advanced time if a tick wrote it after the advance.
  EXPECT_TRUE(testing::waitUntil([&] { return gps.getData().time == clock.now(); })) << "no refresh after the first write";

  t.request_stop();
  EXPECT_TRUE(testing::waitUntil([&] { return returned.load(); })) << "the simulator did not end on the stop signal";
}

// With an interval of one hour the loop is in its first wait, so returning soon means the stop
// signal broke that wait. The zero time shows that nothing is written at the start or on the way
// out.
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
  EXPECT_TRUE(gps.getData().time.isZero());
}


// The good lines show that tabs, repeated spaces and even a line break separate fields alike, and
// that zero is allowed for altitude, speed and percentage. Most of the bad lines break a single
// rule, so a failure points at the check concerned.
TEST(TelemetrySimulatorTest, ParsesOnlyWholePlausibleLines) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"47.3769 8.5417 410.5 1.2 12.1 83\n", true},
      {"  47.3769\t8.5417  410.5 1.2\n12.1 83  ", true},
      {"-33.8688 151.2093 0 0 11.4 0", true},
      {"47.3769 8.5417 410.5 1.2 12.1", false},       // a field short
      {"47.3769 8.5417 410.5 1.2 12.1 83 7", false},  // a field too many
      {"", false},
      {"91 8.5 0 0 12 50", false},                   // no such latitude
      {"47 181 0 0 12 50", false},                   // no such longitude
      {"47 8.5 0 -1 12 50", false},                  // negative speed
      {"47 8.5 0 0 -12 50", false},                  // negative voltage
      {"47 8.5 0 0 12 101", false},                  // more than full
      {"47 8.5 0 0 12 50.5", false},                 // the percentage is whole
      {"47 8.5 0 0 12 NaN", false},
      {"47 8.5 0 0 12 fifty", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSimulatedTelemetry(c.text).has_value(), c.ok) << c.text;
  // The six values all differ, so two fields stored in each other's place would be noticed.
  auto t = parseSimulatedTelemetry("47.3769 8.5417 410.5 1.2 12.1 83");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->lat, 47.3769);
  EXPECT_EQ(t->lon, 8.5417);
  EXPECT_EQ(t->alt, 410.5);
  EXPECT_EQ(t->speed, 1.2);
  EXPECT_EQ(t->volts, 12.1);
  EXPECT_EQ(t->percent, 83);
}

// A simulated mesh moves each node by rewriting its file; a bad rewrite keeps the last good values.
TEST(TelemetrySimulatorTest, FollowsItsSourceFileAndKeepsTheLastGoodValues) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "velorand-sim-telemetry";
  std::filesystem::create_directories(dir);
  const auto file = (dir / "telemetry").string();
  // Writes a side file and renames it over the real one. The simulator reads every 2ms, and the
  // rename lets it see either the old text or the new, never a half-written line.
  auto write = [&](const char* text) {
    std::ofstream(file + ".tmp", std::ios::trunc) << text;
    std::filesystem::rename(file + ".tmp", file);
  };
  write("47.3769 8.5417 410.5 1.2 12.1 83\n");
  GPSData gps;
  BatteryData battery;
  std::jthread t([&](std::stop_token st) { runTelemetrySimulator(st, gps, battery, 2ms, file); });
  ASSERT_TRUE(testing::waitUntil([&] { return gps.getData().lat == 47.3769; })) << "the file's position never showed";
  EXPECT_EQ(gps.getData().lon, 8.5417);
  EXPECT_TRUE(gps.getData().fix);
  EXPECT_EQ(battery.getData().voltage, 12.1);
  EXPECT_EQ(battery.getData().percentage, 83);

  write("47.3771 8.5420 410.5 1.2 12.0 82\n");
  // The battery is written after the position within a tick, so once 82 shows, the position of the
  // same rewrite is already in place.
  ASSERT_TRUE(testing::waitUntil([&] { return battery.getData().percentage == 82; })) << "the rewrite never showed";
  EXPECT_EQ(gps.getData().lat, 47.3771);

  write("garbage\n");
  std::filesystem::remove(file);
  // Several ticks without a usable file: the fixed values never replace the simulation's.
  const auto stamp = gps.getData().time;
  std::this_thread::sleep_for(20ms);
  // Each write dates the record, so an unchanged time means that no tick wrote at all, not even
  // the same values again.
  EXPECT_EQ(gps.getData().time, stamp);
  EXPECT_EQ(gps.getData().lat, 47.3771);
  EXPECT_EQ(battery.getData().percentage, 82);
  std::filesystem::remove_all(dir);
}

// The source file is read through the Env it is handed, so the file need not be on the disk.
TEST(TelemetrySimulatorTest, ReadsItsSourceThroughTheEnv) {
  // A copy of the system Env with only the file read replaced. It is declared before the thread,
  // which uses it by reference until it is joined.
  Env env = Env::system();
  env.files.read = [](const std::filesystem::path& p, size_t) -> Result<std::string> {
    if (p == "/no-such-dir/telemetry") return std::string("-33.8688 151.2093 58 0 11.9 64\n");
    return fail("open " + p.string() + ": no such file or directory");
  };
  GPSData gps;
  BatteryData battery;
  std::jthread t([&](std::stop_token st) { runTelemetrySimulator(st, gps, battery, 2ms, "/no-such-dir/telemetry", env); });
  // Waiting for the battery, the second write of a tick, makes the position below ready to read as
  // well.
  ASSERT_TRUE(testing::waitUntil([&] { return battery.getData().percentage == 64; })) << "the faked file never showed";
  EXPECT_EQ(gps.getData().lat, -33.8688);
  EXPECT_EQ(gps.getData().lon, 151.2093);
}

}  // namespace
}  // namespace velorand
