// Stop-aware waiting: every long-running worker sleeps through these so that it returns as
// soon as the process-wide stop signal fires.
#pragma once

#include <functional>
#include <stop_token>

#include "base/time.h"

namespace velorand {

// Sleeps for d; returns false when the stop signal fired first.
bool sleepFor(std::stop_token st, Duration d);

// Blocks until the stop signal fires; returns at once when it already has.
void waitForStop(std::stop_token st);

// Calls fn once per interval until the stop signal; the first call comes one interval after
// the start. A call that overruns the period is followed at once by the next one, never by a
// burst of missed calls. A non-positive interval is the caller's bug and is treated as 1 s.
void runPeriodic(std::stop_token st, Duration interval, const std::function<void()>& fn);

}  // namespace velorand
