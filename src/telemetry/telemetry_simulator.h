// Fixed position and battery values for mock and emulation runs, where the node has no GPS or
// battery gauge but the API, discovery and the mission recorder still need live records.
#pragma once

#include <stop_token>

#include "base/time.h"
#include "telemetry/battery_data.h"
#include "telemetry/gps_data.h"

namespace velorand {

// Writes both records once per interval (a fresh wait each time, the first write one interval
// after the start) until the stop signal.
void runTelemetrySimulator(std::stop_token st, GPSData& gps, BatteryData& battery,
                           Duration interval = std::chrono::seconds(1));

}  // namespace velorand
