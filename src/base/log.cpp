/*
 * Stamps each message with the current time, ends it with a newline and passes the line to the
 * installed sink or, without one, to standard error. The line is built before the mutex is taken,
 * so the lock covers just the sink check and call. The debug flag is a separate atomic that needs
 * no lock.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/time.h"

namespace velorand {
namespace {

std::atomic<bool> gDebug{false};

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}

// A write may take part of the data, so the loop drops what was written and goes on; EINTR
// retries, other errors give up silently.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string formatLogLine(std::string_view message) {
  std::string line = logTimestamp(std::chrono::system_clock::now());
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(message);
  {
    // The sink runs with this non-recursive mutex held, so it must not call logLine or setLogSink
    // itself.
    std::lock_guard lock(sinkMutex());
    if (sink()) {
      sink()(line);
      return;
    }
  }
  writeAll(STDERR_FILENO, line);
}

void setDebugLogging(bool on) { gDebug.store(on, std::memory_order_relaxed); }
bool debugLoggingEnabled() { return gDebug.load(std::memory_order_relaxed); }

void setLogSink(LogSink s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

}  // namespace velorand
