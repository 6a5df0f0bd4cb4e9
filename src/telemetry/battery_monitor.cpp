#include "telemetry/battery_monitor.h"

#include <fcntl.h>

#include <cerrno>
#include <limits>
#include <vector>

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

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits (a base prefix counts as a digit).
bool underscoresOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isAsciiSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isAsciiSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

int64_t swapLowBytes(int64_t v) { return ((v & 0xff) << 8) | ((v >> 8) & 0xff); }

}  // namespace

std::optional<int64_t> parseIntAutoBase(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::string_view unsignedText = s;
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (n > (kLimit - d) / base) return std::nullopt;
    n = n * base + d;
  }
  if (underscores && !underscoresOK(unsignedText)) return std::nullopt;
  if (!neg && n >= kLimit) return std::nullopt;
  if (neg) return n == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

double gaugeVoltage(int64_t millivolts) {
  double volts = static_cast<double>(millivolts) / 1000.0;
  if (volts > kMaxPlausibleVolts) volts = static_cast<double>(swapLowBytes(millivolts)) / 1000.0;
  return volts;
}

int64_t gaugePercentage(int64_t raw) { return raw > kMaxPlausiblePercent ? swapLowBytes(raw) : raw; }

void BatteryMonitor::StartMonitoring(std::stop_token st, Duration period) {
  if (opts_.simulated) return;
  runPeriodic(st, period, [&] { ReadOnce(st); });
}

bool BatteryMonitor::ReadOnce(std::stop_token st) {
  if (readFile()) return true;
  auto millivolts = readGaugeRegister(st, kVoltageRegister);
  if (!millivolts) return false;
  const double volts = gaugeVoltage(*millivolts);
  auto percent = readGaugeRegister(st, kPercentageRegister);
  if (!percent) return false;
  battery_.Update(volts, gaugePercentage(*percent), 0);
  return true;
}

bool BatteryMonitor::readFile() {
  auto text = readWholeFile(opts_.batteryFile);
  if (!text) return false;
  auto f = fields(*text);
  if (f.size() < 2) return false;
  // A field that does not parse counts as 0: the file is the gauge's own word on the matter.
  const double volts = parseGoFloat(f[0]).value_or(0);
  const int64_t percent = parseDecimalInt(f[1]).value_or(0);
  battery_.Update(volts, percent, 0);
  return true;
}

std::optional<int64_t> BatteryMonitor::readGaugeRegister(std::stop_token st, const char* reg) {
  RunOptions ro;
  ro.timeout = opts_.commandTimeout;
  ro.stop = st;
  ro.maxOutput = 4096;
  auto res = runProcess({opts_.i2cget, "-y", "1", "0x17", reg, "w"}, ro);
  if (!res) return std::nullopt;
  return parseIntAutoBase(trimSpace(res->output));
}

}  // namespace velorand
