// Serves files below one root directory the way browsers expect: content types by extension,
// Last-Modified/ETag with conditional requests, byte ranges, directory index pages or lists,
// and canonical-path redirects. No request path can leave the root, and neither can a symbolic
// link below it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_server.h"
#include "base/error.h"

namespace velorand {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// A Range header listing more ranges than this is answered with the whole file.
inline constexpr size_t kMaxByteRanges = 16;

// The ranges a Range header asks of a file of size bytes, overlapping and adjacent ones merged,
// each merged range where the first of its parts was asked. Empty: answer with the whole file
// (no header, no ranges, or more than kMaxByteRanges). Fails with "invalid range" when the
// header is malformed, "invalid range: failed to overlap" (code rangeNotSatisfiable) when no
// range lies in the file.
Result<std::vector<ByteRange>> parseByteRanges(std::string_view header, int64_t size);

// Serves urlPath (the path as the file server sees it, beginning with "/") from root.
void serveStaticFile(ResponseWriter& w, const IncomingRequest& r, const std::filesystem::path& root,
                     const std::string& urlPath);

// Content type for a file extension such as ".js"; empty when unknown.
std::string contentTypeForExtension(std::string_view ext);

}  // namespace velorand
