/*
 * Splits a URL authority into host and port views and tests text for digits; the returned views
 * point into the caller's text, which must outlive them.
 */
#include "base/url.h"

namespace velorand {

std::expected<Authority, AuthorityFault> splitAuthority(std::string_view authority) {
  // Starts with the whole text as host, which stands when there is neither a leading bracket nor a
  // colon.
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

}  // namespace velorand
