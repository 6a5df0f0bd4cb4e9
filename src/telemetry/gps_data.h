// The node's position record, shared by every reader (API, discovery, mission recorder).
// Writers replace all values at once under the write lock; readers copy the values out so no
// reader keeps the lock while it works with them.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_writer.h"
#include "base/time.h"
#include "telemetry/stamped_record.h"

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

class GPSData : public StampedRecord<GPSReading> {
 public:
  using StampedRecord::StampedRecord;

  // Stores all values and stamps Time with the current time.
  void update(double lat, double lon, double alt, double speed, bool fix, int64_t satellites) {
    store({.lat = lat, .lon = lon, .alt = alt, .speed = speed, .fix = fix, .satellite = satellites});
  }
};

// {"lat":..,"lon":..,"alt":..,"speed":..,"time":"..","fix":..,"satellite":..}
void writeGPS(JSONWriter& w, const GPSReading& g);

}  // namespace velorand
