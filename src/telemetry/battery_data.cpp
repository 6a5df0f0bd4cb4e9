#include "telemetry/battery_data.h"

namespace velorand {

void writeBattery(JsonWriter& w, const BatteryReading& b) {
  w.beginObject()
      .field("voltage", b.voltage)
      .field("percentage", b.percentage)
      .field("current", b.current)
      .field("time", b.time)
      .endObject();
}

std::string batteryToJson(const BatteryReading& b) {
  JsonWriter w;
  writeBattery(w, b);
  return w.take();
}

}  // namespace velorand
