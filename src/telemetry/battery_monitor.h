// Keeps the battery record fresh from the router's battery gauge: the text file an outside
// program writes when there is one, else the gauge's registers read with i2cget. A tick that
// cannot produce a full reading leaves the record as it was, so its Time shows the age of the
// last good one.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/time.h"
#include "telemetry/battery_data.h"

namespace velorand {

struct BatteryMonitorOptions {
  // Mock or emulation mode: the telemetry simulator owns the records and the monitor idles.
  bool simulated = false;
  std::string batteryFile = "/tmp/battery_data";
  std::string i2cget = "i2cget";  // looked up in PATH when it has no slash
  // A gauge read that hangs on a stuck bus is killed after this long.
  Duration commandTimeout = std::chrono::seconds(10);
  const Env* env = &Env::system();  // i2cget runs through it
};

class BatteryMonitor {
 public:
  BatteryMonitor(BatteryData& battery, BatteryMonitorOptions opts = {})
      : battery_(battery), opts_(std::move(opts)) {}

  // Reads once per period until the stop signal, the first reading one period after the start.
  // Returns at once in simulated mode.
  void run(std::stop_token st, Duration period);

  // One tick: returns whether the record was updated.
  bool readOnce(std::stop_token st = {});

 private:
  bool readGaugeFile();
  std::optional<int64_t> readGaugeRegister(std::stop_token st, const char* reg);

  BatteryData& battery_;
  const BatteryMonitorOptions opts_;
};

// The gauge's register words are sometimes read with their bytes swapped; these undo that
// where the value is implausible (above 20 V, above 100 %).
double gaugeVoltage(int64_t millivolts);
int64_t gaugePercentage(int64_t raw);

}  // namespace velorand
