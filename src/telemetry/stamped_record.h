// A record of readings with one writer at a time and many readers (the node's position and
// battery state): a write replaces every value at once and dates it, readers copy the values out
// so none of them keeps the lock while it works with them.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/time.h"

namespace velorand {

// Reading is a plain struct with a `Time time` member; a zero time means nothing was written yet.
template <class Reading>
class StampedRecord {
 public:
  explicit StampedRecord(const Clock& clock = systemClock()) : clock_(clock) {}
  StampedRecord(const StampedRecord&) = delete;
  StampedRecord& operator=(const StampedRecord&) = delete;

  Reading getData() const {
    std::shared_lock lock(mu_);
    return data_;
  }

 protected:
  ~StampedRecord() = default;

  // Replaces the record with r, its time the current one.
  void store(Reading r) {
    // Read the clock outside the lock: it is a call out, however cheap.
    r.time = clock_.now();
    std::unique_lock lock(mu_);
    data_ = std::move(r);
  }

 private:
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  Reading data_;
};

}  // namespace velorand
