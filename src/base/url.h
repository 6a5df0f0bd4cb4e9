// The authority part of a URL ("host", "host:port", "[v6]" or "[v6]:port"), split the one way
// every client of the agent splits it, and a path escaped the one way every request the agent
// makes or redirects to writes it. What a fault is called stays with each caller, whose error
// texts differ.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velorand {

struct Authority {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::string_view port;  // empty when none was given
};

enum class AuthorityFault {
  UnclosedBracket,    // "[::1"
  JunkAfterBracket,   // "[::1]x"
};

// Splits authority (which holds no user information) into host and port. The port is not
// checked (allDigits and a range check are the caller's).
std::expected<Authority, AuthorityFault> splitAuthority(std::string_view authority);

// Only the digits 0-9 (an empty text passes).
bool allDigits(std::string_view s);

// s as the path of a URL: everything but unreserved characters, "/" and the sub-delimiters
// that a path may carry is percent-escaped ("?", "#", "%", blanks, controls, non-ASCII bytes).
std::string escapePath(std::string_view s);

// A name made of "/"-separated segments (a stream id, a media server path) as part of a URL's
// path, escaped as escapePath does; nullopt when the name is empty or a segment is empty, "."
// or "..", which a server resolves into another path than the name's own.
std::optional<std::string> escapePathName(std::string_view name);

}  // namespace velorand
