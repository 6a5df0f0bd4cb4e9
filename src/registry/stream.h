// One video stream known to this node. Its JSON form is also the discovery datagram that
// nodes broadcast to each other, so field order and key names are part of the wire format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace velorand {

// Holder names with a meaning of their own.
inline constexpr std::string_view kHolderSelf = "self";
inline constexpr std::string_view kHolderLocalClient = "LOCAL-CLIENT";

struct Stream {
  std::string id;
  std::string sourceNode;
  std::string sourceMac;   // omitted when empty
  std::string sourceIp;    // omitted when empty
  std::string status;      // omitted when empty
  int64_t tq = 0;          // omitted when 0
  Time lastSeen;
  double lat = 0;          // "lat", omitted when 0
  double lon = 0;          // "lon", omitted when 0
  bool cloudOrigin = false;  // "cloudOrigin", omitted when false

  // This node's own bookkeeping, never serialised: neither API answers nor datagrams carry it.
  // When the registry stored the record, on the monotonic clock; every age is taken from it,
  // while lastSeen only dates the record for people and peers.
  MonoTime seenMono{};
  // Announced by a client through this node's own API. A "LOCAL-CLIENT" record heard from a
  // peer belongs to the peer's client: only its origin may announce it, or two nodes would
  // keep it alive between them for ever.
  bool localAnnounced = false;

  // Held here, or announced by a client through this node's API.
  bool isLocal() const { return sourceNode == kHolderSelf || (sourceNode == kHolderLocalClient && localAnnounced); }

  bool operator==(const Stream&) const = default;
};

void writeStream(JsonWriter& w, const Stream& s);
std::string streamToJson(const Stream& s);

// Decodes one JSON object into a Stream. Keys match without regard to case, unknown keys are
// ignored; any value of the wrong type, an unparsable time or a non-object is an error.
Result<Stream> streamFromJson(std::string_view json);

}  // namespace velorand
