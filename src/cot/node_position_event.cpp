#include "cot/node_position_event.h"

#include <fmt/format.h>

#include <cmath>

#include "base/strings.h"

namespace velorand {

namespace {

// What CoT writes for a height or an error it does not know.
constexpr std::string_view kUnknown = "9999999.0";

// Always three fraction digits, as ATAK itself writes CoT times.
std::string eventTime(Time t) {
  std::string whole = Time::fromUnix(t.unixSec(), 0).rfc3339();  // "...:ssZ"
  whole.pop_back();
  return fmt::format("{}.{:03d}Z", whole, t.nanos() / 1'000'000);
}

}  // namespace

bool hasPosition(const MeshNodePosition& n) {
  if (!std::isfinite(n.lat) || !std::isfinite(n.lon)) return false;
  if (std::fabs(n.lat) > 90 || std::fabs(n.lon) > 180) return false;
  return n.lat != 0 || n.lon != 0;
}

std::string nodePositionEvent(const MeshNodePosition& n, Time now) {
  const std::string time = eventTime(now);
  const std::string callsign = htmlEscape(n.name.empty() ? n.key : n.name);
  const std::string tq = n.tq ? std::to_string(*n.tq) : "unknown";
  const std::string battery = n.batteryPercent ? std::to_string(*n.batteryPercent) + "%" : "unknown";
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<event version="2.0" uid="{}{}" type="{}" how="m-g" time="{}" start="{}" stale="{}">)"
      R"(<point lat="{:.7f}" lon="{:.7f}" hae="{}" ce="{}" le="{}"/>)"
      R"(<detail><contact callsign="{}"/><remarks>TQ {}, next hop {}, battery {}</remarks>)"
      R"(<__group name="Cyan" role="Team Member"/></detail></event>)",
      kNodeEventUidPrefix, htmlEscape(n.key), kNodeEventType, time, time, eventTime(now + kNodeEventStale), n.lat,
      n.lon, kUnknown, kUnknown, kUnknown, callsign, tq, htmlEscape(n.nextHop.empty() ? "unknown" : n.nextHop),
      battery);
}

double distanceMetres(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kEarthRadius = 6371000.0;
  constexpr double kRad = 3.14159265358979323846 / 180.0;
  double dLon = std::fabs(lon2 - lon1);
  if (dLon > 180) dLon = 360 - dLon;  // across the antimeridian
  const double x = dLon * kRad * std::cos((lat1 + lat2) / 2 * kRad);
  const double y = (lat2 - lat1) * kRad;
  return kEarthRadius * std::sqrt(x * x + y * y);
}

}  // namespace velorand
