/*
 * Checks the position record and its JSON: the empty state, stamping from a fake clock, zone
 * offsets, and updates racing with reads. The single-threaded tests compare exact text, so key
 * order and number format count too.
 */
#include "telemetry/gps_data.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velorand {
namespace {

using namespace std::chrono_literals;

std::string gpsToJSON(const GPSReading& g) {
  JSONWriter w;
  writeGPS(w, g);
  return w.take();
}

TEST(GPSDataTest, NoFixBeforeFirstUpdate) {
  GPSData gps;
  GPSReading g = gps.getData();
  EXPECT_TRUE(g.time.isZero());
  EXPECT_FALSE(g.fix);
  EXPECT_EQ(gpsToJSON(g),
            R"({"lat":0,"lon":0,"alt":0,"speed":0,"time":"0001-01-01T00:00:00Z","fix":false,"satellite":0})");
}

TEST(GPSDataTest, UpdateStampsTimeAndCopyIsDetached) {
  FakeClock clock(Time::fromUnix(1700000000, 120000000));
  GPSData gps(clock);
  gps.update(34.0522, -118.2437, 100.0, 5.0, true, 8);
  GPSReading first = gps.getData();

  clock.advance(1500ms);
  // A tiny negative value checks that small numbers come out in exponent form, here -1e-7.
  gps.update(-1e-7, 2.5, 0, 0, false, 0);

  EXPECT_EQ(gpsToJSON(first),
            R"({"lat":34.0522,"lon":-118.2437,"alt":100,"speed":5,"time":"2023-11-14T22:13:20.12Z","fix":true,)"
            R"("satellite":8})");
  GPSReading second = gps.getData();
  EXPECT_EQ(second.time - first.time, 1500ms);
  EXPECT_EQ(gpsToJSON(second),
            R"({"lat":-1e-7,"lon":2.5,"alt":0,"speed":0,"time":"2023-11-14T22:13:21.62Z","fix":false,"satellite":0})");
}

TEST(GPSDataTest, TimeIsWrittenWithItsZoneOffset) {
  GPSReading g;
  // 22:13:20 UTC plus 7200 seconds is 00:13:20 on the next day, so the date has to move with the
  // offset.
  g.time = Time::fromUnix(1700000000, 0, 2 * 3600);
  EXPECT_NE(gpsToJSON(g).find(R"("time":"2023-11-15T00:13:20+02:00")"), std::string::npos) << gpsToJSON(g);
}

// Readers must never see a half-written record: every write keeps lat == lon == alt.
TEST(GPSDataTest, ReadersSeeWholeUpdates) {
  GPSData gps;
  std::atomic<bool> torn{false};
  {
    // The threads join when this block ends, so the checks below it run after the last write and
    // read.
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      // Integers up to 20000 are exact as doubles, so unequal fields can come only from a mix of
      // two updates.
      for (int i = 1; i <= 20000; ++i) gps.update(i, i, i, 0, true, i);
    });
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          GPSReading g = gps.getData();
          if (g.lat != g.lon || g.lat != g.alt || g.lat != static_cast<double>(g.satellite)) torn = true;
        }
      });
    }
  }
  EXPECT_FALSE(torn);
  EXPECT_EQ(gps.getData().satellite, 20000);
}

}  // namespace
}  // namespace velorand
