/*
 * Starts programs with posix_spawnp and turns their wait status into a result or an error text.
 * One path runs a command to its end: it reads the child's output through a pipe in a poll loop
 * that also watches the deadline and the stop token, then reaps the child. The other hands back an
 * object owning the pid, which kills and reaps the child unless it was waited for or released
 * first. Both share the spawn setup, the argument arrays and the status texts.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/fd.h"

extern char** environ;

namespace velorand {
namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGILL: return "illegal instruction";
    case SIGALRM: return "alarm clock";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return nullptr;
  }
}

// Only a bare name that gave ENOENT was searched for in PATH, so only that case gets the $PATH
// text; a name with a slash gets the plain system error.
Error startError(const std::string& file, int err) {
  if (err == ENOENT && file.find('/') == std::string::npos)
    return Error("exec: \"" + file + "\": executable file not found in $PATH");
  return Error("fork/exec " + file + ": " + std::strerror(err));
}

// posix_spawn file actions and attributes, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Children start with default signal dispositions and an empty mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags the two signal sets above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The pointers refer into argv's own strings, so argv must outlive the result and stay unchanged
// while it is used. The closing null ends the array for exec.
std::vector<char*> cArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

}  // namespace

// Takes the raw wait status, not an exit code. A signal without a name in the table falls back to
// its number: 5 gives "signal: signal 5".
std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = signalName(sig);
    return std::string("signal: ") + (name != nullptr ? name : "signal " + std::to_string(sig));
  }
  return "exit status unknown";
}

Result<RunResult> runProcess(const std::vector<std::string>& argv, const RunOptions& opts, RunResult* partial) {
  if (argv.empty() || argv[0].empty()) return fail("exec: no command");
  int fds[2];
  // Close-on-exec keeps other children started meanwhile from inheriting the write end, which
  // would delay EOF here. The dup2 copies made below do survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  Fd readEnd(fds[0]), writeEnd(fds[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
  if (opts.capture == RunOptions::Capture::Combined)
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  auto args = cArgv(argv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return fail(startError(argv[0], rc));
  // Our copy of the write end has to go, or the read below would never see EOF.
  writeEnd.reset();

  using SteadyClock = std::chrono::steady_clock;
  std::optional<SteadyClock::time_point> deadline;
  if (opts.timeout) deadline = SteadyClock::now() + *opts.timeout;
  RunResult result;
  bool killed = false;
  char buf[4096];
  while (true) {
    // The stop token does not wake poll, so waits are cut to 200 ms to notice a stop soon. With
    // 250 ms left the loop waits 200, with 40 left it waits 40.
    int waitMs = 200;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      waitMs = static_cast<int>(std::min<long long>(left, 200));
    }
    if (opts.stop.stop_requested()) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, waitMs);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EOF: the child (and anything it left holding the pipe) is done writing
    // Past the limit the output is still read, so the child does not block on a full pipe. With
    // maxOutput 1000, a first read of 4096 bytes keeps 1000 and later reads keep none.
    size_t room = opts.maxOutput > result.output.size() ? opts.maxOutput - result.output.size() : 0;
    result.output.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  (void)killed;
  int status = waitChild(pid);
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return result;
  // Filled only when a child ran and failed; a start failure or a success leaves *partial
  // untouched.
  if (partial != nullptr) *partial = result;
  return fail(exitText(status));
}

// The child held so far is killed and reaped before the new pid overwrites the only record of it.
// The source is set to -1 so its destructor leaves the moved child alone.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitChild(pid_);
    }
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitChild(pid_);
  }
}

Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, const StartOptions& opts) {
  if (argv.empty() || argv[0].empty()) return fail("exec: no command");
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!opts.outputFile.empty()) {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, opts.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // File actions run in the order added, so a relative outputFile is opened from our directory,
  // before this change of directory.
  if (!opts.workDir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, opts.workDir.c_str());
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : opts.extraEnv) {
      auto eq = extra.find('=');
      // The compared prefix includes the '=': "PATH=/x" has eq 4 and compares 5 characters, so it
      // replaces "PATH=..." but not "PATHS=...".
      if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(extra).substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) envStore.emplace_back(entry);
  }
  for (const auto& extra : opts.extraEnv) envStore.push_back(extra);
  // Taken only once envStore is complete, since a later push_back could move the strings these
  // pointers refer to.
  auto envp = cArgv(envStore);
  auto args = cArgv(argv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), envp.data());
  if (rc != 0) return fail(startError(argv[0], rc));
  return ChildProcess(pid);
}

std::string ChildProcess::wait() {
  if (pid_ <= 0) return "exit status unknown";
  int status = waitChild(pid_);
  // Once reaped, the pid may be reused by the system, so it is forgotten here and neither kill nor
  // the destructor can signal a stranger.
  pid_ = -1;
  return exitText(status);
}

void ChildProcess::kill(int sig) {
  // The check matters: kill with pid -1 would signal every process we are allowed to signal. The
  // child still has to be reaped afterwards.
  if (pid_ > 0) ::kill(pid_, sig);
}

CommandRunner processRunner() {
  return [](const std::vector<std::string>& argv, const RunOptions& opts, RunResult* partial) {
    return runProcess(argv, opts, partial);
  };
}

}  // namespace velorand
