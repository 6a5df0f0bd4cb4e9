/*
 * Keeps the latest battery reading and writes readings as JSON. update sets all four fields under
 * one exclusive lock and getData copies them under a shared one, so a reader cannot get one
 * reading's voltage with another's time.
 */
#include "telemetry/battery_data.h"

#include <mutex>

namespace velorand {

void BatteryData::update(double voltage, int64_t percentage, double current) {
  const Time now = clock_.now();
  std::unique_lock lock(mu_);
  data_.voltage = voltage;
  data_.percentage = percentage;
  data_.current = current;
  data_.time = now;
}

BatteryReading BatteryData::getData() const {
  std::shared_lock lock(mu_);
  return data_;
}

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
