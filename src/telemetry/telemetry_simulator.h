// Position and battery values for mock and emulation runs, where the node has no GPS or
// battery gauge but the API, discovery and the mission recorder still need live records.
// Fixed values by default; a simulated mesh that wants every node somewhere else, moving and
// draining, names a small text file that it rewrites and that is read on every tick instead.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/time.h"
#include "telemetry/battery_data.h"
#include "telemetry/gps_data.h"

namespace velorand {

// One line of the simulation's file: "lat lon alt speed volts percent", white-space separated.
struct SimulatedTelemetry {
  double lat = 0, lon = 0, alt = 0, speed = 0;
  double volts = 0;
  int64_t percent = 0;
};

// Nothing unless all six fields parse and the values could come from a real fix and battery.
std::optional<SimulatedTelemetry> parseSimulatedTelemetry(std::string_view text);

// Writes both records once per interval (a fresh wait each time, the first write one interval
// after the start) until the stop signal. With a source file, each tick takes the values from
// it; a tick whose file is missing or does not parse leaves the records as they were, so their
// Time shows the age of the last good values.
void runTelemetrySimulator(std::stop_token st, GPSData& gps, BatteryData& battery,
                           Duration interval = std::chrono::seconds(1), const std::string& sourceFile = {},
                           const Env& env = Env::system());

}  // namespace velorand
