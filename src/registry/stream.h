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
  std::string sourceMAC;   // omitted when empty
  std::string sourceIP;    // omitted when empty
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

// The longest text each field of a record heard from another node may carry; a record over
// any of them is dropped. A stream id is as long as the API takes one; a holder is a node name
// (as a rename takes it) or an address; MAC and IP addresses are their text forms; a status is
// a short word.
inline constexpr size_t kMaxStreamIDBytes = 256;
inline constexpr size_t kMaxStreamHolderNameBytes = 64;
inline constexpr size_t kMaxMACTextBytes = 17;  // aa:bb:cc:dd:ee:ff
inline constexpr size_t kMaxIPTextBytes = 45;   // the longest IPv6 text, an IPv4 tail included
inline constexpr size_t kMaxStreamStatusBytes = 32;
bool withinWireLimits(const Stream& s);

// What a record counts against the registry's byte budget: no less than what it holds in
// memory (the record, its map entry and key) and what it adds to a JSON list of records (its
// object and a comma), so that a byte total bounds both the table and the stream list.
size_t heldBytes(const Stream& s);

void writeStream(JSONWriter& w, const Stream& s);
std::string streamToJSON(const Stream& s);

// Decodes one JSON object into a Stream. Keys match without regard to case, unknown keys are
// ignored; any value of the wrong type, an unparsable time or a non-object is an error.
Result<Stream> streamFromJSON(std::string_view json);

}  // namespace velorand
