// The node's position record, shared by every reader (API, discovery, mission recorder).
// Writers replace all values at once under the write lock; readers copy the values out so no
// reader keeps the lock while it works with them.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "base/json_writer.h"
#include "base/time.h"

namespace velorand {

// One copy of the position values. A zero Time means no data was ever written.
struct GPSReading {
  double lat = 0;
  double lon = 0;
  double alt = 0;
  double speed = 0;
  velorand::Time time;
  bool fix = false;
  int64_t satellite = 0;
};

class GPSData {
 public:
  explicit GPSData(const Clock& clock = systemClock()) : clock_(clock) {}
  GPSData(const GPSData&) = delete;
  GPSData& operator=(const GPSData&) = delete;

  // Stores all values and stamps Time with the current time.
  void update(double lat, double lon, double alt, double speed, bool fix, int64_t satellites);
  GPSReading getData() const;

 private:
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  GPSReading data_;
};

// {"lat":..,"lon":..,"alt":..,"speed":..,"time":"..","fix":..,"satellite":..}
void writeGPS(JsonWriter& w, const GPSReading& g);
std::string gpsToJson(const GPSReading& g);

}  // namespace velorand
