#include "telemetry/gps_data.h"

#include <mutex>

namespace velorand {

void GPSData::Update(double lat, double lon, double alt, double speed, bool fix, int64_t satellites) {
  // Read the clock outside the lock: it is a call out, however cheap.
  const Time now = clock_.now();
  std::unique_lock lock(mu_);
  data_.Lat = lat;
  data_.Lon = lon;
  data_.Alt = alt;
  data_.Speed = speed;
  data_.Fix = fix;
  data_.Satellite = satellites;
  data_.Time = now;
}

GPSReading GPSData::GetData() const {
  std::shared_lock lock(mu_);
  return data_;
}

void writeGPS(JsonWriter& w, const GPSReading& g) {
  w.beginObject()
      .field("lat", g.Lat)
      .field("lon", g.Lon)
      .field("alt", g.Alt)
      .field("speed", g.Speed)
      .field("time", g.Time)
      .field("fix", g.Fix)
      .field("satellite", g.Satellite)
      .endObject();
}

std::string gpsToJson(const GPSReading& g) {
  JsonWriter w;
  writeGPS(w, g);
  return w.take();
}

}  // namespace velorand
