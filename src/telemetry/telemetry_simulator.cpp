/*
 * Feeds simulated position and battery values into the two live records, once per interval until
 * the stop signal. Without a source file the values are constant; with one, each tick reads it
 * again through env and hands the text to the parser, which accepts all six fields or nothing, so
 * a bad file changes neither record.
 */
#include "telemetry/telemetry_simulator.h"

#include <cmath>
#include <vector>

#include "base/files.h"
#include "base/periodic.h"
#include "base/strings.h"

namespace velorand {

namespace {

// The file is one short line; anything longer is not ours.
constexpr size_t kMaxSourceBytes = 512;

}  // namespace

std::optional<SimulatedTelemetry> parseSimulatedTelemetry(std::string_view text) {
  std::vector<double> v;
  for (std::string_view w : splitFields(text)) {
    auto d = parseGoFloat(w);
    // NaN has to be refused here, since it compares false with every limit and a NaN latitude
    // would pass the range checks below. A seventh field ends the parse at once.
    if (!d || !std::isfinite(*d) || v.size() == 6) return std::nullopt;
    v.push_back(*d);
  }
  if (v.size() != 6) return std::nullopt;
  SimulatedTelemetry t{v[0], v[1], v[2], v[3], v[4], static_cast<int64_t>(v[5])};
  // The percentage is tested on the parsed double because the cast drops the fraction: 50.5 would
  // become 50 and look whole.
  if (std::abs(t.lat) > 90 || std::abs(t.lon) > 180 || t.speed < 0 || t.volts < 0 || v[5] < 0 || v[5] > 100 ||
      v[5] != std::trunc(v[5]))
    return std::nullopt;
  return t;
}

void runTelemetrySimulator(std::stop_token st, GPSData& gps, BatteryData& battery, Duration interval,
                           const std::string& sourceFile, const Env& env) {
  while (sleepFor(st, interval)) {
    if (sourceFile.empty()) {
      gps.update(34.0522, -118.2437, 100.0, 5.0, true, 8);
      battery.update(12.6, 95, 0.5);
      continue;
    }
    auto text = env.files.read(sourceFile, kMaxSourceBytes);
    auto t = text ? parseSimulatedTelemetry(*text) : std::nullopt;
    if (!t) continue;
    gps.update(t->lat, t->lon, t->alt, t->speed, true, 8);
    battery.update(t->volts, t->percent, 0.5);
  }
}

}  // namespace velorand
