/*
 * Writes one battery reading as a JSON object, with its fields in a fixed order.
 */
#include "telemetry/battery_data.h"

namespace velorand {

void writeBattery(JSONWriter& w, const BatteryReading& b) {
  w.beginObject()
      .field("voltage", b.voltage)
      .field("percentage", b.percentage)
      .field("current", b.current)
      .field("time", b.time)
      .endObject();
}

}  // namespace velorand
