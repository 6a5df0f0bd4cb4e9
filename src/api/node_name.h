// The node's name as the API reports and changes it: read by every request that shows it,
// replaced by a rename, and kept in two files (the agent's own and the system's) that a restart
// reads back. Safe from any thread. Readers (the HTTP reactor among them) never wait for flash:
// renames take their own lock across the file writes and the readers' lock only to swap the name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/files.h"

namespace velorand {

// Node names a rename accepts: not empty, at most kMaxNodeNameBytes, no control characters and
// no path separators (the name becomes part of file names and of single-line records). Gives
// why a name is refused, or nullopt for a usable one.
inline constexpr size_t kMaxNodeNameBytes = 64;
std::optional<std::string> nodeNameProblem(std::string_view name);

class NodeName {
 public:
  // Files relative to the working directory are taken as such.
  NodeName(std::string name, std::filesystem::path nodeNameFile, std::filesystem::path systemNameFile,
           Files files = {});
  NodeName(const NodeName&) = delete;
  NodeName& operator=(const NodeName&) = delete;

  std::string get() const;
  // Replaces the name and writes it to both name files (each replaced whole through a
  // temporary file). Renames run one at a time, so concurrent ones leave the files and the name
  // in memory in agreement, and a power cut never leaves a file empty or mixed. Until the files
  // are written readers see the old name. A failed write is ignored; the name in memory changes
  // anyway.
  void set(std::string name);

 private:
  const std::filesystem::path nodeNameFile_;
  const std::filesystem::path systemNameFile_;
  const Files files_;
  std::mutex writeMu_;  // held across the file writes; never by readers
  mutable std::shared_mutex mu_;
  std::string name_;
};

}  // namespace velorand
