// What the CoT bridges read from an event: the attributes of its opening event tag (read as a
// pattern would match them, so a body that is not well-formed XML still classifies), the deduplication key,
// the content digest that relay signatures cover, a one-line summary for logs, and the test
// for the system's own marker.
#pragma once

#include <string>
#include <string_view>

namespace velorand {

struct CotHeader {
  std::string uid, type, time, stale;  // as written between the quotes, entities undecoded
  bool ok = false;                     // uid and type both non-empty

  bool operator==(const CotHeader&) const = default;
};

CotHeader parseCotHeaderGo(std::string_view text);

// uid + "|" + the time in whole Unix milliseconds, or the raw time text when it is not RFC 3339.
std::string cotEventKey(std::string_view uid, std::string_view type, std::string_view time, std::string_view stale);

// SHA-256 of the exact text, 64 lowercase hex digits.
std::string cotDigestGo(std::string_view text);

// "type uid" of a received packet, or "" when it is not a CoT event.
std::string cotSummary(std::string_view packet);

// True when a link element whose uid begins with "velorand." occurs anywhere in the text.
bool hasOwnMarker(std::string_view text);

}  // namespace velorand
