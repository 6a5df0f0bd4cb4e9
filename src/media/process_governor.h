// Supervisor of the node's one local ingest process (typically ffmpeg publishing a camera to
// the media server): starts it, restarts it after a delay whenever it fails, counts the
// restarts, kills it on request to exercise recovery, and holds a bitrate preset that the
// next start applies ("throttle" adds fixed low-bitrate options to an ffmpeg command).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/threads.h"
#include "base/time.h"

namespace velorand {

class AuditBuffer;

// The wait before a crashed process is started again, from the text of VELORAND_RECOVERY_DELAY
// (a Go duration); unset, empty or invalid (logged) gives the default of 5 s.
Duration recoveryDelayFrom(const std::optional<std::string>& text);

struct ProcessGovernorOptions {
  Duration recoveryDelay = std::chrono::seconds(5);
  const Env* env = &Env::system();  // codec changes go to its audit log
};

struct GovernorStatus {
  bool running = false;
  int64_t restarts = 0;
  bool configured = false;
};

class ProcessGovernor {
 public:
  // ctx: the process-wide stop signal; the child is killed and supervision ends when it fires.
  explicit ProcessGovernor(std::stop_token ctx, ProcessGovernorOptions opts = {});
  ~ProcessGovernor();  // kills the child and joins the supervising thread
  ProcessGovernor(const ProcessGovernor&) = delete;
  ProcessGovernor& operator=(const ProcessGovernor&) = delete;

  // Starts supervising commandLine (split at white space; no shell, no quoting). Call once.
  void startIngest(const std::string& commandLine);
  GovernorStatus status() const;
  Result<> injectFailure();
  void updateBitrate(const std::string& streamID, const std::string& preset);
  Duration recoveryDelay() const { return opts_.recoveryDelay; }

  // The command line the next start would run for this preset and base command.
  static std::string commandFor(const std::string& baseCmd, const std::string& preset);

 private:
  // The child last started; it stays here after its exit so a kill can report it is gone.
  struct Child {
    pid_t pid = -1;
    bool reaped = false;
  };

  bool prepare();                   // start procedure under the lock; false: nothing to run
  void supervise(std::stop_token);  // the waiter: run, wait, recover, again
  Result<std::string> runOnce(std::stop_token st);

  ProcessGovernorOptions opts_;
  std::stop_token ctx_;

  mutable std::mutex mu_;
  std::shared_ptr<Child> cmd_;
  std::vector<std::string> argv_;  // what the prepared start runs
  std::string baseCmd_;
  std::string currentPreset_;
  std::string streamID_;
  int64_t restarts_ = 0;
  bool running_ = false;

  Thread waiter_;
};

}  // namespace velorand
