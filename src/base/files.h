// Small files read and written whole: settings, keys, certificates, and the kernel's and
// drivers' text files under /proc and /sys.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velorand {

// What a read may hold by default: every file the agent reads is a few KiB at most.
inline constexpr size_t kMaxSmallFileBytes = 1 << 20;

// The first maxBytes bytes of the file (all of a smaller one). The open never blocks, so a FIFO
// planted at the path cannot hang the caller. Errors read "open PATH: reason" or "read PATH:
// reason" (errnoText); errOut, when given, receives the errno of a failure.
Result<std::string> readFile(const std::filesystem::path& path, size_t maxBytes = kMaxSmallFileBytes,
                             int* errOut = nullptr);

// Replacing a small file whole, so that neither a reader, nor a concurrent writer of another
// file, nor a power cut ever finds it empty or half written: the data goes to a temporary file
// beside it, is flushed to storage and is then renamed over the old file (a link planted at the
// path is replaced, never followed).

// The file at path then holds exactly data with permissions mode (the umask does not apply).
// On failure the old file is left as it was and no temporary file remains. Callers that write
// one path from several threads serialise the calls themselves.
Result<> replaceFile(const std::filesystem::path& path, std::string_view data, mode_t mode);

// The two calls above as a seam, so that a test can stand in for a flash that is full or
// failing, which a temporary directory cannot be made into.
struct Files {
  std::function<Result<std::string>(const std::filesystem::path& path, size_t maxBytes)> read =
      [](const std::filesystem::path& path, size_t maxBytes) { return readFile(path, maxBytes); };
  std::function<Result<>(const std::filesystem::path& path, std::string_view data, mode_t mode)> replace =
      replaceFile;
};

}  // namespace velorand
