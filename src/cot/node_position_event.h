// The CoT event that puts one mesh node on the ATAK map: a friendly ground-equipment marker
// (type a-f-G-E-S, equipment/sensor: a router carrying cameras is equipment, not a unit, and
// ATAK draws the type with its own symbol) at the node's position, named by its node name,
// with the link quality, next hop and battery in the remarks. Its uid carries the system's
// own marker, so the mesh-cloud bridge never forwards it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace velorand {

inline constexpr std::string_view kNodeEventUidPrefix = "velorand.node.";
inline constexpr std::string_view kNodeEventType = "a-f-G-E-S";
inline constexpr Duration kNodeEventStale = std::chrono::seconds(60);

struct MeshNodePosition {
  std::string key;   // the node's MAC, or its name when no MAC is known
  std::string name;  // the callsign
  double lat = 0;
  double lon = 0;
  std::optional<int64_t> tq;              // link quality towards it (0-255), when known
  std::string nextHop;                    // empty: unknown
  std::optional<int64_t> batteryPercent;  // when known

  bool operator==(const MeshNodePosition&) const = default;
};

// Whether the node has a position worth drawing: finite, on the globe, and not 0,0 (what a
// node without a fix sends).
bool hasPosition(const MeshNodePosition& n);

// The event as one XML text (one UDP datagram); time and start are now (UTC, always three
// fraction digits),
// stale is now + kNodeEventStale.
std::string nodePositionEvent(const MeshNodePosition& n, Time now);

// Metres between two positions; an equirectangular approximation, exact enough for the
// distances over which a node counts as moved.
double distanceMetres(double lat1, double lon1, double lat2, double lon2);
// Whether the two positions are more than metres apart, by the same measure without its square
// root (the agent itself needs only this comparison).
bool fartherThan(double metres, double lat1, double lon1, double lat2, double lon2);

}  // namespace velorand
