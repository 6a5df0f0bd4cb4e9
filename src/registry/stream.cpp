#include "registry/stream.h"

#include <array>

#include "base/json_reader.h"

namespace velorand {

void writeStream(JSONWriter& w, const Stream& s) {
  w.beginObject()
      .field("ID", s.id)
      .field("SourceNode", s.sourceNode)
      .fieldOmitEmpty("SourceMAC", s.sourceMAC)
      .fieldOmitEmpty("SourceIP", s.sourceIP)
      .fieldOmitEmpty("Status", s.status)
      .fieldOmitEmpty("TQ", s.tq)
      .field("LastSeen", s.lastSeen)
      .fieldOmitEmpty("lat", s.lat)
      .fieldOmitEmpty("lon", s.lon)
      .fieldOmitEmpty("cloudOrigin", s.cloudOrigin)
      .endObject();
}

bool withinWireLimits(const Stream& s) {
  return s.id.size() <= kMaxStreamIDBytes && s.sourceNode.size() <= kMaxStreamHolderNameBytes &&
         s.sourceMAC.size() <= kMaxMACTextBytes && s.sourceIP.size() <= kMaxIPTextBytes &&
         s.status.size() <= kMaxStreamStatusBytes;
}

namespace {
// Everything of a record's JSON object but its text values, at the longest: the keys, a
// 20-digit TQ, a time with nine fraction digits and an offset, two 24-character floats,
// "cloudOrigin":true, the braces and a comma.
constexpr size_t kJSONFrameBytes = 232;
// The record, its shared control block and its map node, with the allocator's own overhead
// for each of the allocations they make.
constexpr size_t kMemoryFrameBytes = sizeof(Stream) + 192;
}  // namespace

size_t heldBytes(const Stream& s) {
  const size_t text = s.id.size() * 2 /* the key too */ + s.sourceNode.size() + s.sourceMAC.size() + s.sourceIP.size() +
                      s.status.size();
  const size_t json = jsonStringSize(s.id) + jsonStringSize(s.sourceNode) + jsonStringSize(s.sourceMAC) +
                      jsonStringSize(s.sourceIP) + jsonStringSize(s.status);
  return kMemoryFrameBytes + text + kJSONFrameBytes + json;
}

std::string streamToJSON(const Stream& s) {
  JSONWriter w;
  writeStream(w, s);
  return w.take();
}

Result<Stream> streamFromJSON(std::string_view json) {
  auto v = parseJSON(json);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("json: cannot unmarshal " + std::string(jsonKindName(*v)) + " into Stream");
  Stream s;
  const std::array<JSONField, 10> fields{{
      {"ID", &s.id},
      {"SourceNode", &s.sourceNode},
      {"SourceMAC", &s.sourceMAC},
      {"SourceIP", &s.sourceIP},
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
