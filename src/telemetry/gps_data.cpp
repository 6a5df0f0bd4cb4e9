/*
 * Keeps the latest position record behind a reader-writer lock and turns a copy of it into JSON.
 * The JSON functions take no lock, so they work on a copy from getData().
 */
#include "telemetry/gps_data.h"

#include <mutex>

namespace velorand {

void GPSData::update(double lat, double lon, double alt, double speed, bool fix, int64_t satellites) {
  // Read the clock outside the lock: it is a call out, however cheap.
  const Time now = clock_.now();
  std::unique_lock lock(mu_);
  data_.lat = lat;
  data_.lon = lon;
  data_.alt = alt;
  data_.speed = speed;
  data_.fix = fix;
  data_.satellite = satellites;
  data_.time = now;
}

GPSReading GPSData::getData() const {
  // Readers share the lock; the copy is finished before it is released, so its fields come from
  // one update.
  std::shared_lock lock(mu_);
  return data_;
}

void writeGPS(JsonWriter& w, const GPSReading& g) {
  w.beginObject()
      .field("lat", g.lat)
      .field("lon", g.lon)
      .field("alt", g.alt)
      .field("speed", g.speed)
      .field("time", g.time)
      .field("fix", g.fix)
      .field("satellite", g.satellite)
      .endObject();
}

std::string gpsToJson(const GPSReading& g) {
  JsonWriter w;
  writeGPS(w, g);
  return w.take();
}

}  // namespace velorand
