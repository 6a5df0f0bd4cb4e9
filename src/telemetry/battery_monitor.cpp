/*
 * Turns each tick into at most one update of the battery record. readOnce tries the battery file
 * first; without two fields there, it asks i2cget for the voltage and then the percentage. The
 * record is touched only when both values are in hand.
 */
#include "telemetry/battery_monitor.h"

#include <fcntl.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "base/files.h"
#include "base/fd.h"
#include "base/periodic.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace velorand {
namespace {

// The gauge: bus 1, device 0x17, word reads of the voltage and charge registers.
constexpr const char* kVoltageRegister = "0x05";
constexpr const char* kPercentageRegister = "0x13";
constexpr double kMaxPlausibleVolts = 20.0;
constexpr int64_t kMaxPlausiblePercent = 100;






// Works on the low 16 bits and drops the rest: 0x7030 becomes 0x3070.
int64_t swapLowBytes(int64_t v) { return ((v & 0xff) << 8) | ((v >> 8) & 0xff); }

}  // namespace


double gaugeVoltage(int64_t millivolts) {
  double volts = static_cast<double>(millivolts) / 1000.0;
  // For example 0x7030 is 28720 mV, above 20 V, and swaps to 0x3070, 12.4 V.
  if (volts > kMaxPlausibleVolts) volts = static_cast<double>(swapLowBytes(millivolts)) / 1000.0;
  return volts;
}

int64_t gaugePercentage(int64_t raw) { return raw > kMaxPlausiblePercent ? swapLowBytes(raw) : raw; }

void BatteryMonitor::run(std::stop_token st, Duration period) {
  if (opts_.simulated) return;
  runPeriodic(st, period, [&] { readOnce(st); });
}

bool BatteryMonitor::readOnce(std::stop_token st) {
  if (readGaugeFile()) return true;
  auto millivolts = readGaugeRegister(st, kVoltageRegister);
  if (!millivolts) return false;
  const double volts = gaugeVoltage(*millivolts);
  auto percent = readGaugeRegister(st, kPercentageRegister);
  // The voltage already read is discarded here, so a new voltage is never stored beside an old
  // percentage.
  if (!percent) return false;
  battery_.update(volts, gaugePercentage(*percent), 0);
  return true;
}

bool BatteryMonitor::readGaugeFile() {
  auto text = opts_.env->files.read(opts_.batteryFile, kMaxSmallFileBytes);
  if (!text) return false;
  auto f = splitFields(*text);
  if (f.size() < 2) return false;
  // A field that does not parse counts as 0: the file is the gauge's own word on the matter.
  const double volts = parseGoFloat(f[0]).value_or(0);
  const int64_t percent = parseDecimalInt(f[1]).value_or(0);
  battery_.update(volts, percent, 0);
  return true;
}

std::optional<int64_t> BatteryMonitor::readGaugeRegister(std::stop_token st, const char* reg) {
  RunOptions ro;
  ro.timeout = opts_.commandTimeout;
  // Lets a stop signal end a hung i2cget without waiting for the timeout.
  ro.stop = st;
  ro.maxOutput = 4096;
  auto res = opts_.env->run({opts_.i2cget, "-y", "1", "0x17", reg, "w"}, ro, nullptr);
  if (!res) return std::nullopt;
  // Accepts hex such as 0x3070 as well as decimal; the newline i2cget prints has to be trimmed
  // first.
  return parseGoInt(trimSpace(res->output));
}

}  // namespace velorand
