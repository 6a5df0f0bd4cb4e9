/*
 * Converts duration texts to nanosecond counts and back, and writes strings in escaped,
 * double-quoted form. parseDuration reads an optional sign and then number-unit pairs, summing
 * them as an unsigned magnitude so that the sign is applied once at the end; formatDuration goes
 * the other way with the help of appendFrac. The parser's error texts pass the rejected input
 * through quote, so control bytes and broken UTF-8 in it show up as escapes. Nothing is kept
 * between calls.
 */
#include "base/gotext.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace velorand {
namespace {

constexpr uint64_t kNs = 1, kUs = 1000, kMs = 1000 * kUs, kSec = 1000 * kMs, kMin = 60 * kSec,
                   kHour = 60 * kMin;

std::optional<uint64_t> unitOf(std::string_view u) {
  if (u == "ns") return kNs;
  // The micro sign U+00B5 and the Greek letter mu U+03BC look alike but differ in bytes, so both
  // spellings are accepted.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kUs;
  if (u == "ms") return kMs;
  if (u == "s") return kSec;
  if (u == "m") return kMin;
  if (u == "h") return kHour;
  return std::nullopt;
}

// Runes that are not printable: controls, format characters, separators, private use.
bool isPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x61C || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F))
    return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // Matches the last two code points of each plane, such as U+FFFE and U+1FFFF, which are
  // noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void appendFrac(std::string& out, uint64_t v, int prec, uint64_t& rest) {
  // Fraction digits of v / 10^prec, trailing zeros dropped; rest receives the integer part.
  std::string digits;
  bool print = false;
  // Digits come off the low end, so zeros are skipped until the first non-zero digit and kept
  // after it: v = 1050000 with prec 6 gives ".05" and leaves 1 in rest.
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  rest = v;
}

}  // namespace

Result<Duration> parseDuration(std::string_view orig) {
  auto invalid = [&] { return fail("time: invalid duration " + quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  // 2^63 is one more than the largest int64_t. It is allowed as a magnitude because the most
  // negative duration needs it; the positive case is refused after the loop.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits beyond what f can hold are still consumed but change neither f nor scale, so
        // excess precision is dropped instead of failing the parse.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, so in "1s " it is "s " with the blank, and unitOf
    // refuses it.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return fail("time: missing unit in duration " + quote(orig));
    auto unit = unitOf(s.substr(0, u));
    if (!unit) return fail("time: unknown unit " + quote(s.substr(0, u)) + " in duration " + quote(orig));
    s.remove_prefix(u);
    if (v > kLimit / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so this adds 5 * 360000000000 = 1800000000000 ns to
      // the one hour already in v.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

Duration durationOr(std::string_view s, Duration fallback) {
  if (s.empty()) return fallback;
  auto d = parseDuration(s);
  return d ? *d : fallback;
}

std::string formatDuration(Duration d) {
  int64_t signedNs = d.count();
  bool neg = signedNs < 0;
  // Negated as unsigned, since the magnitude of INT64_MIN does not fit in an int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(signedNs) : static_cast<uint64_t>(signedNs);
  std::string out;
  if (u < kSec) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < kUs) {
      prec = 0, unit = "ns";
    } else if (u < kMs) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    uint64_t rest;
    appendFrac(out, u, prec, rest);
    out.insert(0, std::to_string(rest));
    out += unit;
  } else {
    uint64_t secs;
    // The text grows from the right, each larger unit being put in front. 3723.5 s gives ".5" and
    // secs = 3723, then "3.5s", then mins = 62 gives "2m", and hours = 1 gives "1h2m3.5s".
    appendFrac(out, u, 9, secs);
    out.insert(0, std::to_string(secs % 60));
    out += 's';
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out.insert(0, std::to_string(mins % 60) + "m");
      uint64_t hours = mins / 60;
      if (hours > 0) out.insert(0, std::to_string(hours) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    const size_t len = decodeUTF8Rune(s, i, r);
    // A length of 0 means no valid rune starts here. Only one byte is escaped and skipped, so
    // decoding resumes at the very next byte.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (isPrintable(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace velorand
