// Text forms shared with the other nodes and the logs: duration texts ("1m30s", "250ms"),
// double-quoted escaped strings (%q), and the default text form of numbers (%v).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace velorand {

// Parses a duration text: [-+]?([0-9]*(\.[0-9]*)?unit)+ with units ns, us, µs, ms, s, m, h.
Result<Duration> parseDuration(std::string_view s);

// Parses a duration text or gives the fallback for an empty or unparsable one.
Duration durationOr(std::string_view s, Duration fallback);

// "1h2m3.5s", "250ms", "1.5µs", "0s".
std::string formatDuration(Duration d);

// Double-quoted with Go string-literal escapes; invalid UTF-8 bytes become \xNN.
std::string quote(std::string_view s);

// Seconds as a float, for "%.1f"-style log figures and JSON fields counted in seconds.
inline double toSeconds(Duration d) { return static_cast<double>(d.count()) / 1e9; }

}  // namespace velorand
