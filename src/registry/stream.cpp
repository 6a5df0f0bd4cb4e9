#include "registry/stream.h"

#include <array>

#include "base/json_reader.h"

namespace velorand {

void writeStream(JsonWriter& w, const Stream& s) {
  w.beginObject()
      .field("ID", s.ID)
      .field("SourceNode", s.SourceNode)
      .fieldOmitEmpty("SourceMAC", s.SourceMAC)
      .fieldOmitEmpty("SourceIP", s.SourceIP)
      .fieldOmitEmpty("Status", s.Status)
      .fieldOmitEmpty("TQ", s.TQ)
      .field("LastSeen", s.LastSeen)
      .fieldOmitEmpty("lat", s.Lat)
      .fieldOmitEmpty("lon", s.Lon)
      .fieldOmitEmpty("cloudOrigin", s.CloudOrigin)
      .endObject();
}

std::string streamToJson(const Stream& s) {
  JsonWriter w;
  writeStream(w, s);
  return w.take();
}

Result<Stream> streamFromJson(std::string_view json) {
  auto v = parseJson(json);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("json: cannot unmarshal " + std::string(jsonKindName(*v)) + " into Stream");
  Stream s;
  const std::array<JsonField, 10> fields{{
      {"ID", &s.ID},
      {"SourceNode", &s.SourceNode},
      {"SourceMAC", &s.SourceMAC},
      {"SourceIP", &s.SourceIP},
      {"Status", &s.Status},
      {"TQ", &s.TQ},
      {"LastSeen", &s.LastSeen},
      {"lat", &s.Lat},
      {"lon", &s.Lon},
      {"cloudOrigin", &s.CloudOrigin},
  }};
  if (auto r = decodeFields(v->get_object(), fields); !r) return fail(r.error());
  return s;
}

}  // namespace velorand
