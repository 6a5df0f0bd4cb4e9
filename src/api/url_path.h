// The path half of a URL as the API handles it: percent-decoding a request's path, escaping a
// path for a Location header or a link, and the lexical cleaning that keeps ".." and "//" from
// naming anything outside the tree a route serves. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace velorand {

// Percent-decodes a URL path; nullopt for a malformed escape. (Escaping one, escapePath, is
// base's: requests the agent makes write their paths the same way.)
std::optional<std::string> percentDecodePath(std::string_view s);

// "/a//b/./c/../" -> "/a/b/": lexical cleaning that keeps one trailing slash.
std::string cleanPath(std::string_view p);
// Lexical cleaning of a slash-separated path (no trailing slash kept, "" -> ".").
std::string cleanSlashPath(std::string_view p);

}  // namespace velorand
