/*
 * Turns text into numbers and back, and trims, splits, folds, escapes and cuts text. The parsers
 * answer nullopt for input they refuse, and the two that allow underscores check their placement
 * with one shared state machine on text that still contains them. Letter case is changed for ASCII
 * only, so the bytes of longer UTF-8 characters pass through untouched. The functions that return
 * string_view point into the caller's buffer, which has to outlive the result.
 */
#include "base/strings.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velorand {
namespace {

// Decodes one UTF-8 space rune at s[i] if there is one; returns its byte length or 0.
size_t spaceRuneLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  // Reads past the end give 0, which matches no second or third byte below, so a truncated
  // sequence is not taken for a space.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, NBSP
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;     // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned char d = at(2);
    // E2 80 80 to E2 80 8A are U+2000 to U+200A; the other three are U+2028, U+2029 and U+202F.
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the space rune ending at s[end-1], or 0.
size_t spaceRuneLenBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    size_t start = end - len;
    // The rune found must end exactly at end. For C2 A0, length 1 tests A0 alone and gets 0, then
    // length 2 starts at C2 and matches.
    if (spaceRuneLen(s, start) == len) return len;
  }
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (or follow a base prefix).
bool underscoreOK(std::string_view s) {
  // saw holds the kind of the last character: '^' none yet, '0' a digit or base prefix, '_' an
  // underscore, '!' anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // Counting the prefix as a digit is what lets 0x_30 pass while _10 fails.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::optional<int64_t> parseGoInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The digit loop works on text without the base prefix, but the underscore check needs the
  // prefix to accept 0x_30.
  const std::string_view unsignedText = s;
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least three characters are needed, so a bare 0x goes to the octal branch, where x counts
    // as 33 and is refused. A lone 0 leaves no digits there and yields 0.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Tests n * base + d against the limit without computing it, so nothing wraps. In base 10, n =
    // 922337203685477580 may still take the digit 8, since (kLimit - 8) / 10 equals n, but not 9,
    // where the quotient is one lower.
    if (n > (kLimit - d) / base) return std::nullopt;
    n = n * base + d;
  }
  if (underscores && !underscoreOK(unsignedText)) return std::nullopt;
  // The loop lets 2^63 through for the negative side only; there it is returned as the minimum
  // directly, since no positive int64_t of that size exists to negate.
  if (!neg && n >= kLimit) return std::nullopt;
  if (neg) return n == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = spaceRuneLen(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = spaceRuneLenBefore(s, e);
    if (n == 0 || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view utf8Prefix(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s is longer than maxBytes here, so s[cut] exists. For "a" plus the three-byte euro sign and a
  // limit of 3, cut moves from 3 to 1 and only "a" is left.
  size_t cut = maxBytes;
  // Step back over continuation bytes to the start of the character the cut falls in; a
  // character is at most four bytes, so more than three in a row is not UTF-8 and is cut as is.
  for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
  // Still on a continuation byte, so no character start was found within reach and the original
  // limit applies.
  if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = maxBytes;
  return s.substr(0, cut);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> splitFieldsCopy(std::string_view s) {
  auto f = splitFields(s);
  return {f.begin(), f.end()};
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    // The rest after the last separator is added even when empty, so n separators give n + 1 parts
    // and empty input gives one empty string.
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<long long> parseDecimalInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!isDigit(c)) return std::nullopt;
  unsigned long long mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  constexpr unsigned long long kMaxPos = 9223372036854775807ULL;
  if (neg) {
    // The negative side reaches one further, and that value is returned as a constant because
    // negating its magnitude as a long long would overflow.
    if (mag > kMaxPos + 1) return std::nullopt;
    return mag == kMaxPos + 1 ? static_cast<long long>(-9223372036854775807LL - 1) : -static_cast<long long>(mag);
  }
  if (mag > kMaxPos) return std::nullopt;
  return static_cast<long long>(mag);
}

std::optional<double> parseGoFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Special values, optionally signed.
  {
    std::string_view body = s;
    bool neg = false;
    if (body[0] == '+' || body[0] == '-') {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    if (equalFold(body, "inf") || equalFold(body, "infinity"))
      return neg ? -HUGE_VAL : HUGE_VAL;
    // Compared with the sign still on, so -nan does not match here and is refused later for having
    // no mantissa digits.
    if (equalFold(s, "nan")) return std::nan("");
  }
  if (s.find('_') != std::string_view::npos && !underscoreOK(s)) return std::nullopt;
  std::string clean;
  clean.reserve(s.size());
  for (char c : s)
    if (c != '_') clean.push_back(c);

  // Validate the Go literal grammar ourselves; strtod is more permissive (blanks, "infinity"...).
  size_t i = 0;
  if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) ++i;
  bool hex = false;
  if (i + 1 < clean.size() && clean[i] == '0' && lower(clean[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  auto isMant = [&](char c) { return isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f'); };
  size_t mantDigits = 0;
  bool sawDot = false;
  for (; i < clean.size(); ++i) {
    if (isMant(clean[i])) {
      ++mantDigits;
    } else if (clean[i] == '.' && !sawDot) {
      sawDot = true;
    } else {
      break;
    }
  }
  // One digit on either side of the point is enough: 5. and .5 pass, a lone point or e5 does not.
  if (mantDigits == 0) return std::nullopt;
  if (i < clean.size()) {
    char e = lower(clean[i]);
    if ((hex && e != 'p') || (!hex && e != 'e')) return std::nullopt;
    ++i;
    if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) ++i;
    size_t expDigits = 0;
    for (; i < clean.size() && isDigit(clean[i]); ++i) ++expDigits;
    if (expDigits == 0) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // hexadecimal floats need a 'p' exponent
  }
  if (i != clean.size()) return std::nullopt;

  // strtod leaves errno alone on success, so an old ERANGE has to be cleared first.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  // Underflow may set ERANGE too, but only overflow is refused: 1e400 gives nullopt, 1e-400 gives
  // 0.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

void appendGoFixed(std::string& out, double v) {
  // The shortest digits come from the scientific form, and are placed here: the standard's
  // fixed form differs for large values (it spells the exact integer), and its tables of
  // powers of ten take a tenth of the routers' flash budget for code.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // d[.ddd]e[+-]xx: at most 17 digits.
  char digits[20];
  size_t n = 0;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp = 0;
  // from_chars accepts a minus but not a plus, so the plus is stepped over.
  if (p < r.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  // digits d1 d2 ... dn stand for d1.d2...dn x 10^exp; the point goes after digit exp + 1.
  const int point = exp + 1;
  // 1e-06 has the digit 1 and point -5: five zeros follow "0.", giving 0.000001.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(point) >= n) {
    // For 1e+20, point is 21 and n is 1, so twenty zeros are added.
    out.append(digits, n);
    out.append(static_cast<size_t>(point) - n, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out += '.';
    out.append(digits + point, n - static_cast<size_t>(point));
  }
}

std::string formatGoFixed(double v) {
  std::string out;
  appendGoFixed(out, v);
  return out;
}

std::optional<bool> parseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing still gives an empty string, not nullopt.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace velorand
