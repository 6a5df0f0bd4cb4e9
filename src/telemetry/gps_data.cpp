/*
 * Writes one position copy as a flat JSON object; the order of the calls is the key order.
 */
#include "telemetry/gps_data.h"

namespace velorand {

void writeGPS(JSONWriter& w, const GPSReading& g) {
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

}  // namespace velorand
