// Replacing a small file whole, so that neither a reader, nor a concurrent writer of another
// file, nor a power cut ever finds it empty or half written: the data goes to a temporary file
// beside it, is flushed to storage and is then renamed over the old file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace velorand {

// The file at path then holds exactly data with permissions mode (the umask does not apply).
// On failure the old file is left as it was and no temporary file remains. Callers that write
// one path from several threads serialise the calls themselves.
Result<> replaceFile(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace velorand
