#include "telemetry/battery_data.h"

#include <mutex>

namespace velorand {

void BatteryData::Update(double voltage, int64_t percentage, double current) {
  const Time now = clock_.now();
  std::unique_lock lock(mu_);
  data_.Voltage = voltage;
  data_.Percentage = percentage;
  data_.Current = current;
  data_.Time = now;
}

BatteryReading BatteryData::GetData() const {
  std::shared_lock lock(mu_);
  return data_;
}

void writeBattery(JsonWriter& w, const BatteryReading& b) {
  w.beginObject()
      .field("voltage", b.Voltage)
      .field("percentage", b.Percentage)
      .field("current", b.Current)
      .field("time", b.Time)
      .endObject();
}

std::string batteryToJson(const BatteryReading& b) {
  JsonWriter w;
  writeBattery(w, b);
  return w.take();
}

}  // namespace velorand
