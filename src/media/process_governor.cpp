/*
 * Keeps one ingest process running from a supervising thread. startIngest stores the command, lets
 * prepare build the argument list and a fresh Child record, and starts the thread; supervise then
 * repeats runOnce, the recovery delay and prepare until a clean exit, a stop or an empty command.
 * The mutex guards the command, preset, child record and counters, through which other callers
 * act: injectFailure kills the child, which runOnce reports as a failure, and updateBitrate sets a
 * preset that the next prepare reads.
 */
#include "media/process_governor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/audit.h"
#include "base/gotext.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/threads.h"

namespace velorand {

namespace {

constexpr auto kDefaultRecoveryDelay = std::chrono::seconds(5);

}  // namespace

ProcessGovernor::ProcessGovernor(std::stop_token ctx, ProcessGovernorOptions opts)
    : opts_(std::move(opts)), ctx_(std::move(ctx)) {}

// The thread uses this object's members, so it has to end first. The stop request kills a running
// child or cuts the recovery delay short, so the join does not wait for the ingest to finish by
// itself.
ProcessGovernor::~ProcessGovernor() {
  if (waiter_.joinable()) {
    waiter_.requestStop();
    waiter_.join();
  }
}

// Unset and empty take the default silently; only text that does not parse is logged. For example,
// "1500ms" gives 1.5 s.
Duration recoveryDelayFrom(const std::optional<std::string>& v) {
  if (!v || v->empty()) return kDefaultRecoveryDelay;
  auto d = parseDuration(*v);
  if (!d) {
    logf("[GOVERNOR] ignoring invalid VELORAND_RECOVERY_DELAY={}", quote(*v));
    return kDefaultRecoveryDelay;
  }
  return *d;
}

std::string ProcessGovernor::commandFor(const std::string& baseCmd, const std::string& preset) {
  if (preset != "throttle") return baseCmd;
  auto w = splitFieldsCopy(baseCmd);
  if (baseCmd.find("ffmpeg") == std::string::npos || w.size() < 3) return baseCmd;
  // ffmpeg applies options to the next file named, so they go in front of the last word, taken to
  // be the output: "ffmpeg -i in out" becomes "ffmpeg -i in -b:v 400k ... -g 30 out".
  std::vector<std::string> out(w.begin(), w.end() - 1);
  for (const char* x : {"-b:v", "400k", "-maxrate", "500k", "-bufsize", "800k", "-r", "15", "-g", "30"}) out.emplace_back(x);
  out.push_back(w.back());
  return fmt::format("{}", fmt::join(out, " "));
}

void ProcessGovernor::startIngest(const std::string& commandLine) {
  {
    std::lock_guard l(mu_);
    baseCmd_ = commandLine;
    currentPreset_ = "normal";
  }
  logf("[GOVERNOR] Starting Managed Ingest: {}", commandLine);
  if (waiter_.joinable()) return;  // already supervising; the new command applies at the next start
  if (!prepare()) return;
  // The process-wide signal reaches supervision through the thread's own token, as does our
  // own destruction.
  auto waiter = Thread::start("governor", [this](std::stop_token own) { supervise(own); }, ctx_);
  if (!waiter) {
    logf("[GOVERNOR] supervision did not start: {}", waiter.error().text);
    return;
  }
  waiter_ = std::move(*waiter);
}

bool ProcessGovernor::prepare() {
  std::unique_lock l(mu_);
  if (cmd_ && cmd_->pid > 0) {
    logf("[GOVERNOR] Restarting process for {}...", currentPreset_);
    if (!cmd_->reaped) ::kill(cmd_->pid, SIGKILL);
  }
  std::string line = commandFor(baseCmd_, currentPreset_);
  if (currentPreset_ == "throttle")
    logf("[GOVERNOR] CONGESTION RESPONSE: Throttling active. New command: {}", line);
  else
    logf("[GOVERNOR] NORMAL OPS: Restoring original command: {}", line);
  argv_ = splitFieldsCopy(line);
  if (argv_.empty()) {
    // Nothing to run: supervision would only spin. The agent carries on without an ingest.
    logf("[GOVERNOR] ingest command has no program; ingest stays stopped");
    return false;
  }
  // A new record for each start: its pid of -1 means not started yet, and a holder of the old
  // record still sees the old child's state.
  cmd_ = std::make_shared<Child>();
  l.unlock();
  std::lock_guard l2(mu_);
  running_ = true;
  return true;
}

Result<std::string> ProcessGovernor::runOnce(std::stop_token st) {
  std::shared_ptr<Child> child;
  std::vector<std::string> argv;
  {
    std::lock_guard l(mu_);
    child = cmd_;
    argv = argv_;
  }
  // stdin, stdout and stderr on the null device: the ingest's chatter is not the agent's log.
  auto started = ChildProcess::start(argv, {.outputFile = "/dev/null"});
  if (!started) return fail(started.error());
  const pid_t pid = started->release();
  {
    std::lock_guard l(mu_);
    child->pid = pid;
  }
  // The pid must be stored before this. If the stop has already been requested, the callback runs
  // inside this constructor, so the lock must not be held here or it would deadlock.
  std::stop_callback killOnStop(st, [&] {
    std::lock_guard l(mu_);
    if (!child->reaped) ::kill(child->pid, SIGKILL);
  });
  // Wait without reaping, so that a kill under the lock can never reach a recycled pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    // The child has already exited, so this returns at once and the lock is held only briefly.
    // Reaping and setting the flag under one lock leaves no moment in which a killer sees a freed
    // pid as live.
    std::lock_guard l(mu_);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child->reaped = true;
  }
  // Death by a signal is not a clean exit, which is why an injected kill leads to a restart.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
  return fail(exitText(status));
}

void ProcessGovernor::supervise(std::stop_token st) {
  while (true) {
    auto r = runOnce(st);
    {
      std::lock_guard l(mu_);
      running_ = false;
    }
    if (r || st.stop_requested()) return;  // a clean exit or shutdown ends supervision
    logf("[GOVERNOR] Process exited: {}. Auto-recovering in {}...", r.error().text, formatDuration(recoveryDelay()));
    if (!sleepFor(st, recoveryDelay())) return;
    {
      std::lock_guard l(mu_);
      ++restarts_;
    }
    if (!prepare()) return;
  }
}

GovernorStatus ProcessGovernor::status() const {
  std::lock_guard l(mu_);
  // The last field tells whether a command was ever given, and stays true while nothing runs.
  return GovernorStatus{running_, restarts_, !baseCmd_.empty()};
}

Result<> ProcessGovernor::injectFailure() {
  std::lock_guard l(mu_);
  if (!cmd_ || cmd_->pid <= 0) return fail("no managed process running");
  logf("[GOVERNOR] FAULT INJECTION: killing managed process (pid {}) to exercise recovery", cmd_->pid);
  // True between an exit and the next prepare, so for the length of the recovery delay.
  if (cmd_->reaped) return fail("os: process already finished");
  if (::kill(cmd_->pid, SIGKILL) != 0) return fail(std::string(std::strerror(errno)));
  return {};
}

void ProcessGovernor::updateBitrate(const std::string& streamID, const std::string& preset) {
  {
    std::lock_guard l(mu_);
    if (preset == currentPreset_) return;
    logf("[GOVERNOR] ACTION: {} bitrate for stream {}", toUpper(preset), streamID);
    currentPreset_ = preset;
    streamID_ = streamID;
  }
  // Logged after the lock is released, so that the audit log is not entered with the governor's
  // mutex held.
  AuditBuffer& audit = opts_.env->auditLog();
  audit.log("Codec", "info", "Governor applied " + preset + " to " + streamID);
}

}  // namespace velorand
