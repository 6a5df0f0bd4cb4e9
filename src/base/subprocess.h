// Child processes, always without a shell: explicit argument lists, spawned with posix_spawnp
// (no copy of our address space), output captured through pipes, an optional run-time limit,
// and error texts in the form the logs use ("exit status 1", "signal: killed").
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velorand {

struct RunOptions {
  enum class Capture { Stdout, Combined };
  Capture capture = Capture::Stdout;
  std::optional<Duration> timeout;  // killed with SIGKILL when exceeded
  size_t maxOutput = 1 << 20;       // bytes kept; the rest is read and dropped
  std::stop_token stop;             // killed when this fires
};

struct RunResult {
  std::string output;
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
};

// Runs argv[0] (looked up in PATH when it has no slash) and waits for it. Fails when it cannot
// start, exits non-zero or dies of a signal; the error text then is what the logs show, and
// partial output is kept in *partial when given.
Result<RunResult> runProcess(const std::vector<std::string>& argv, const RunOptions& opts = {},
                             RunResult* partial = nullptr);

// Runs a command without a shell, as runProcess does (partial may be null): the seam tests replace.
using CommandRunner = std::function<Result<RunResult>(const std::vector<std::string>& argv, const RunOptions& opts,
                                                      RunResult* partial)>;
CommandRunner processRunner();

// The text of a finished child's status: "exit status N" or "signal: killed".
std::string exitText(int waitStatus);

// A started child that is killed and reaped when its owner lets go of it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess();

  struct StartOptions {
    std::string outputFile;             // stdout and stderr appended here; empty: inherited
    std::vector<std::string> extraEnv;  // "NAME=value" entries added to (or replacing in) our environment
    std::string workDir;                // empty: ours
  };
  // Starts argv with stdin from /dev/null.
  static Result<ChildProcess> start(const std::vector<std::string>& argv, const StartOptions& opts);
  static Result<ChildProcess> start(const std::vector<std::string>& argv) { return start(argv, StartOptions{}); }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Blocks until the child ends; gives its status text ("exit status 0" etc).
  std::string wait();
  void kill(int sig);
  // Hands the child over: the caller waits for it (and kills it) from now on.
  pid_t release() { return std::exchange(pid_, -1); }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace velorand
