#include "base/periodic.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velorand {

bool sleepFor(std::stop_token st, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

void waitForStop(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, st, [] { return false; });
}

void runPeriodic(std::stop_token st, Duration interval, const std::function<void()>& fn) {
  using SteadyClock = std::chrono::steady_clock;
  if (interval <= Duration::zero()) interval = std::chrono::seconds(1);
  auto next = SteadyClock::now() + interval;
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, st, next, [] { return false; });
    }
    if (st.stop_requested()) return;
    fn();
    next += interval;
    auto now = SteadyClock::now();
    // With a 1 s interval, a call running from 10 s to 13.5 s leaves next at 11 s; moving it to
    // 13.5 s drops the missed calls.
    if (next < now) next = now;
  }
}

}  // namespace velorand
