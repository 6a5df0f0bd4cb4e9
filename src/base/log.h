// The process-wide logger: every message becomes one "YYYY/MM/DD HH:MM:SS message" line on
// standard error, written with a single write so lines from different threads never mix.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velorand {

// Writes one message; a trailing newline is added when missing.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Debug logging is switched on once at start, before any worker runs.
void setDebugLogging(bool on);
bool debugLoggingEnabled();

// Logs "[DEBUG] " + the formatted message, only when debug logging is on.
template <class... Args>
void debugLog(fmt::format_string<Args...> f, Args&&... args) {
  if (!debugLoggingEnabled()) return;
  logLine("[DEBUG] " + fmt::format(f, std::forward<Args>(args)...));
}

// Test seam: while a capture is installed, complete lines go to it instead of stderr.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

// Formats a full log line (prefix, message, newline) for the given instant.
std::string formatLogLine(std::string_view message);

}  // namespace velorand
