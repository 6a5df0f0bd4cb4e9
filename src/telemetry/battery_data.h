// The node's battery record, refreshed by the battery monitor (or the telemetry simulator) and
// read by the API, the mesh topology view and the mission recorder. Readers copy the values
// out under the read lock.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_writer.h"
#include "base/time.h"
#include "telemetry/stamped_record.h"

namespace velorand {

// One copy of the battery values. A zero Time means no reading was ever taken; otherwise it
// dates the last good reading.
struct BatteryReading {
  double voltage = 0;
  int64_t percentage = 0;
  double current = 0;
  velorand::Time time;
};

class BatteryData : public StampedRecord<BatteryReading> {
 public:
  using StampedRecord::StampedRecord;

  // Stores the three values and stamps Time with the current time.
  void update(double voltage, int64_t percentage, double current) {
    store({.voltage = voltage, .percentage = percentage, .current = current});
  }
};

// {"voltage":..,"percentage":..,"current":..,"time":".."}
void writeBattery(JSONWriter& w, const BatteryReading& b);

}  // namespace velorand
