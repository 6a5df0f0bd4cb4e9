/*
 * Splits a URL authority into views of the caller's text, which must outlive the result, and
 * percent-escapes paths into new strings. escapePathName checks the raw segments before handing
 * the whole name to escapePath.
 */
#include "base/url.h"

namespace velorand {

std::expected<Authority, AuthorityFault> splitAuthority(std::string_view authority) {
  Authority out{authority, {}};
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(AuthorityFault::UnclosedBracket);
    out.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(AuthorityFault::JunkAfterBracket);
      out.port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // The last colon splits: "host:80" gives "host" and "80", while "host:" leaves the port empty,
    // just as no colon does.
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  }
  return out;
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string escapePath(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so bytes from 0x80 up index kHex within 0 to 15: 0xC3 becomes "%C3". "%" is escaped
  // too, so a second pass turns "%20" into "%2520".
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '/' || c == '$' || c == '&' || c == '+' || c == ',' ||
                c == ':' || c == ';' || c == '=' || c == '@' || c == '!' || c == '\'' || c == '(' || c == ')' ||
                c == '*';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> escapePathName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // The bound includes name.size() so that a trailing slash counts: "a/" reaches at = 2, finds an
  // empty segment and is refused, while "a" leaves the loop at 2 > 1.
  for (size_t at = 0; at <= name.size();) {
    size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(at, end - at);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    at = end + 1;
  }
  return escapePath(name);
}

}  // namespace velorand
