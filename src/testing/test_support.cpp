/*
 * The scoped helpers change something outside themselves in the constructor and undo it in the
 * destructor: the log sink, a directory on disk, an environment variable. A test therefore
 * declares them as locals, ahead of the code that depends on them. The free functions poll a
 * condition, or build an Env or EnvLookup for code that is handed its surroundings.
 */
#include "testing/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/log.h"

namespace velorand::testing {

LogCapture::LogCapture() {
  setLogSink([this](std::string_view line) {
    // Lines may arrive from another thread while the test reads them, so lines_ is touched only
    // under mu_.
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { setLogSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard l(mu_);
  return lines_;
}

bool LogCapture::contains(std::string_view needle) const {
  std::lock_guard l(mu_);
  for (const auto& line : lines_)
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs this writable string, which must live as long
  // as made points into it.
  std::string templ = (std::filesystem::temp_directory_path() / "velorand-test-XXXXXX").string();
  char* made = ::mkdtemp(templ.data());
  path_ = made != nullptr ? std::filesystem::path(made) : std::filesystem::path(templ);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content, bool executable) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  if (executable) ::chmod(p.c_str(), 0755);
  return p;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before setenv runs, since that call may invalidate the pointer getenv returned.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check counts a condition that came true during the final sleep, and calls cond once
  // even when the deadline is zero.
  return cond();
}

Env envWithClock(const Clock& clock) {
  Env env = Env::system();
  env.clock = &clock;
  return env;
}

Env envWithAudit(AuditBuffer& audit) {
  Env env = Env::system();
  env.audit = &audit;
  return env;
}

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace velorand::testing
