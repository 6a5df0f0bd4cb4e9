#include "telemetry/telemetry_simulator.h"

#include "base/periodic.h"

namespace velorand {

void runTelemetrySimulator(std::stop_token st, GPSData& gps, BatteryData& battery, Duration interval) {
  while (sleepFor(st, interval)) {
    gps.Update(34.0522, -118.2437, 100.0, 5.0, true, 8);
    battery.Update(12.6, 95, 0.5);
  }
}

}  // namespace velorand
