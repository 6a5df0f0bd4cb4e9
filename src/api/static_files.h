// Serves files below one root directory the way browsers expect: content types by extension,
// Last-Modified/ETag with conditional requests, byte ranges, directory index pages or lists,
// and canonical-path redirects. No request path can leave the root.
#pragma once

#include <filesystem>
#include <string>

#include "api/http_server.h"

namespace velorand {

// Serves urlPath (the path as the file server sees it, beginning with "/") from root.
void serveStaticFile(ResponseWriter& w, const IncomingRequest& r, const std::filesystem::path& root,
                     const std::string& urlPath);

// Content type for a file extension such as ".js"; empty when unknown.
std::string contentTypeForExtension(std::string_view ext);

}  // namespace velorand
