// Helpers shared by the unit tests: log capture, temporary directories, environment overrides
// and waiting for a condition with a deadline instead of sleeping.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"

namespace velorand::testing {

// Captures log lines for the lifetime of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fresh directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content, bool executable = false) const;

 private:
  std::filesystem::path path_;
};

// An environment made of the given variables only, for code that reads settings through an
// EnvLookup.
EnvLookup envOf(std::map<std::string, std::string> vars);

// The machine as it is but for its clock, for a test that moves time itself. The clock outlives
// the copy, which outlives whoever is handed it.
Env envWithClock(const Clock& clock);
// The same for the audit log, for a test that reads what was recorded.
Env envWithAudit(AuditBuffer& audit);

// Sets (or unsets with nullopt) an environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls cond until it holds or the deadline passes; returns whether it held.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace velorand::testing
