#include "cot/node_position_event.h"

#include <fmt/format.h>

#include <algorithm>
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

namespace {

// cos over [-pi/2, pi/2] (a latitude) by Taylor series, to within 1e-7 of its value and, near the
// poles (as the sine of the distance to them), to a like share of it: the C library's cos, with
// its argument reduction, is kilobytes of soft-float code on the routers for this one use.
double cosOfLatitude(double x) {
  constexpr double kHalfPi = 1.57079632679489661923;
  x = std::fabs(x);
  if (x > kHalfPi / 2) {
    const double y = kHalfPi - x, y2 = y * y;
    return y * (1 - y2 / 6 * (1 - y2 / 20 * (1 - y2 / 42 * (1 - y2 / 72))));
  }
  const double x2 = x * x;
  return 1 - x2 / 2 * (1 - x2 / 12 * (1 - x2 / 30 * (1 - x2 / 56)));
}

}  // namespace

double squaredDistanceMetres(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kEarthRadius = 6371000.0;
  constexpr double kRad = 3.14159265358979323846 / 180.0;
  double dLon = std::fabs(lon2 - lon1);
  if (dLon > 180) dLon = 360 - dLon;  // across the antimeridian
  const double midLat = std::clamp((lat1 + lat2) / 2, -90.0, 90.0);
  const double x = kEarthRadius * dLon * kRad * cosOfLatitude(midLat * kRad);
  const double y = kEarthRadius * (lat2 - lat1) * kRad;
  return x * x + y * y;
}

double distanceMetres(double lat1, double lon1, double lat2, double lon2) {
  return std::sqrt(squaredDistanceMetres(lat1, lon1, lat2, lon2));
}

bool fartherThan(double metres, double lat1, double lon1, double lat2, double lon2) {
  return squaredDistanceMetres(lat1, lon1, lat2, lon2) > metres * metres;
}

}  // namespace velorand
