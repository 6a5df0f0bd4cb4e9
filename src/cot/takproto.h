// TAK protocol version 1 mesh packets to CoT XML. Every datagram heard on the CoT group is
// turned into CoT XML text here, because classification, deduplication, signatures and the
// cloud relay all work on the XML form. A small protobuf field walker of our own reads the
// binary messages; no generated message classes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velorand {

inline constexpr std::string_view kTakNotV1 = "tak: not a TAK Protocol v1 packet";

// One protobuf field as the walker reports it.
struct ProtoField {
  uint32_t number = 0;
  uint8_t wireType = 0;    // 0 varint, 1 fixed 64-bit, 2 length-delimited, 5 fixed 32-bit
  std::string_view bytes;  // length-delimited only
  uint64_t value = 0;      // varint, fixed64 and fixed32 (zero for length-delimited)
};

namespace tak_detail {
// Reads one field at data[pos]; false on malformed or truncated input.
bool nextField(std::string_view data, size_t& pos, ProtoField& f);
}  // namespace tak_detail

// Calls visit(const ProtoField&) -> Result<> once per field in order. Malformed input fails
// with kTakNotV1; an error from the visitor ends the walk and is returned.
template <class Visitor>
Result<> fields(std::string_view data, Visitor&& visit) {
  size_t pos = 0;
  ProtoField f;
  while (pos < data.size()) {
    if (!tak_detail::nextField(data, pos, f)) return fail(std::string(kTakNotV1));
    if (auto r = visit(f); !r) return r;
  }
  return {};
}

// The values of one CoT event message.
struct CotEventValues {
  std::string type, access, qos, opex, uid, how;
  uint64_t sendTime = 0, startTime = 0, staleTime = 0;  // ms since the Unix epoch
  double lat = 0, lon = 0, hae = 0, ce = 0, le = 0;
  std::string_view detail;  // the detail message's bytes (points into the packet)
  bool hasDetail = false;
};

// The TAK message (without the 3 header bytes) to CoT XML text.
Result<std::string> decodeTakMessage(std::string_view msg);

Result<std::string> renderCotEvent(const CotEventValues& ev);
Result<> renderDetail(std::string& out, std::string_view detail);

// One attribute of a detail element: sub-message field number, name, text or number kind.
struct TakAttr {
  uint32_t field;
  std::string_view name;
  bool number;
};
// "<name a='..' b='..'/>" from the sub-message's fields in order of appearance.
std::string element(std::string_view name, std::string_view sub, const TakAttr* attrs, size_t nattrs);

// "1970-01-01T00:00:00.123Z" for 123.
std::string cotTime(uint64_t ms);

// Escapes & < > ' " for a single-quoted XML attribute.
std::string xmlAttr(std::string_view s);

// The shortest plain decimal (no exponent) that reads back as v; "NaN", "+Inf", "-Inf".
std::string cotFloat(double v);

// A received datagram as CoT XML text: a TAK v1 mesh packet (0xBF 0x01 0xBF + message) is
// decoded, anything else must be XML text holding an event. nullopt when it is neither.
std::optional<std::string> cotFromMeshPacket(std::string_view datagram);

}  // namespace velorand
