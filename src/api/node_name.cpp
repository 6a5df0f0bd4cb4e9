/*
 * Checks proposed node names and keeps the current one in memory and in two files. nodeNameProblem
 * stands apart from set, which stores whatever it is given, so a name has to be checked before it
 * is passed on.
 */
#include "api/node_name.h"

#include <mutex>

#include <fmt/format.h>

#include "base/files.h"

namespace velorand {

std::optional<std::string> nodeNameProblem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > kMaxNodeNameBytes) return fmt::format("the name is longer than {} bytes", kMaxNodeNameBytes);
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and count as control
  // characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "the name holds a control character";
    if (c == '/' || c == '\\') return "the name holds a path separator";
  }
  return std::nullopt;
}

NodeName::NodeName(std::string name, std::filesystem::path nodeNameFile, std::filesystem::path systemNameFile,
                   Files files)
    : nodeNameFile_(std::move(nodeNameFile)),
      systemNameFile_(std::move(systemNameFile)),
      files_(std::move(files)),
      name_(std::move(name)) {}

std::string NodeName::get() const {
  std::shared_lock l(mu_);
  return name_;
}

void NodeName::set(std::string name) {
  std::lock_guard w(writeMu_);
  (void)files_.replace(nodeNameFile_, name, 0644);
  (void)files_.replace(systemNameFile_, name, 0644);
  // Moved from only after both writes have used it.
  std::unique_lock l(mu_);
  name_ = std::move(name);
}

}  // namespace velorand
