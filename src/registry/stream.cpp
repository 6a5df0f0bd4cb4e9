/*
 * Converts a Stream to its JSON object and back. Both directions spell out the same ten keys by
 * hand, so a new serialised field has to be added to the writer and to the table in
 * streamFromJson.
 */
#include "registry/stream.h"

#include <array>

#include "base/json_reader.h"

namespace velorand {

void writeStream(JsonWriter& w, const Stream& s) {
  w.beginObject()
      .field("ID", s.id)
      .field("SourceNode", s.sourceNode)
      .fieldOmitEmpty("SourceMAC", s.sourceMac)
      .fieldOmitEmpty("SourceIP", s.sourceIp)
      .fieldOmitEmpty("Status", s.status)
      .fieldOmitEmpty("TQ", s.tq)
      .field("LastSeen", s.lastSeen)
      .fieldOmitEmpty("lat", s.lat)
      .fieldOmitEmpty("lon", s.lon)
      .fieldOmitEmpty("cloudOrigin", s.cloudOrigin)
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
  // Each entry points at a member of s, which decodeFields fills in place. seenMono and
  // localAnnounced are not listed, so JSON from a peer cannot set them.
  const std::array<JsonField, 10> fields{{
      {"ID", &s.id},
      {"SourceNode", &s.sourceNode},
      {"SourceMAC", &s.sourceMac},
      {"SourceIP", &s.sourceIp},
      {"Status", &s.status},
      {"TQ", &s.tq},
      {"LastSeen", &s.lastSeen},
      {"lat", &s.lat},
      {"lon", &s.lon},
      {"cloudOrigin", &s.cloudOrigin},
  }};
  if (auto r = decodeFields(v->get_object(), fields); !r) return fail(r.error());
  return s;
}

}  // namespace velorand
