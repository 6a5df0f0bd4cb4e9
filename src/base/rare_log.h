// A gate for a log line about something that may repeat thousands of times a second (a flood at
// a cap): the first occurrence passes at once, then at most one per period, carrying the count
// of occurrences since the last one that passed. Timed on the clock's monotonic face.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

#include "base/time.h"

namespace velorand {

class RareLog {
 public:
  explicit RareLog(const Clock& clock = systemClock(), Duration period = std::chrono::minutes(1))
      : clock_(clock), period_(period) {}

  // Counts one occurrence. Returns 0 when it is to be left unlogged, else how many occurred
  // since the last logged one, this one included.
  size_t note() {
    const MonoTime now = clock_.monotonic();
    std::lock_guard l(mu_);
    ++held_;
    if (last_ && now - *last_ < period_) return 0;
    last_ = now;
    const size_t n = held_;
    held_ = 0;
    return n;
  }

 private:
  const Clock& clock_;
  const Duration period_;
  std::mutex mu_;
  std::optional<MonoTime> last_;
  size_t held_ = 0;
};

}  // namespace velorand
