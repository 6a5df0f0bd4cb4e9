/*
 * Converts between Unix time, calendar fields and RFC 3339 text, and supplies the real clock. The
 * factories and arithmetic build their results through fromUnix, which carries nanoseconds into
 * the range 0 to 999,999,999, so comparing and printing can rely on it. Seconds are held in UTC
 * and the offset only shifts what is shown: rfc3339 adds it before splitting off the date, and
 * parseRFC3339 subtracts it after reading one.
 */
#include "base/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace velorand {
namespace {

// Days from civil date, proleptic Gregorian (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, so a leap day comes last and shifts no later month:
  // 2024-02-29 counts under 2023.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before each month counted from March: April is month 1 and yields
  // 31, May is month 2 and yields 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  // Truncating division would put small negative days in era 0; with the shift, z = -1 gives era
  // -1 and doe 146096, the last day of that era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days so that division by 365 holds to the last day: doe 146096
  // becomes 145999 and gives year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int32_t localOffsetAt(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  if (static_cast<int64_t>(t) != sec) return 0;  // beyond a 32-bit time_t: treat as UTC
  struct tm tmv{};
  if (localtime_r(&t, &tmv) == nullptr) return 0;
  return static_cast<int32_t>(tmv.tm_gmtoff);
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

int daysIn(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

// Accepts nanoseconds that are negative or exceed a second: sec 10 with nsec -1 becomes 9 and
// 999,999,999.
Time Time::fromUnix(int64_t sec, int32_t nsec, int32_t offsetSec) {
  Time t;
  sec += floorDiv(nsec, 1'000'000'000);
  nsec = static_cast<int32_t>(nsec - floorDiv(nsec, 1'000'000'000) * 1'000'000'000);
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offsetSec;
  return t;
}

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t sec = floorDiv(ns, 1'000'000'000);
  return fromUnix(sec, static_cast<int32_t>(ns - sec * 1'000'000'000), 0);
}

Time Time::local() const { return fromUnix(sec_, nsec_, localOffsetAt(sec_)); }

Duration Time::operator-(const Time& o) const {
  // Saturate instead of overflowing for instants centuries apart (zero time vs now).
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  int64_t ds = sec_ - o.sec_;
  // kMaxSec is 9,223,372,035, one less than the whole seconds an int64 of nanoseconds can hold,
  // which leaves room for adding the nanosecond parts below.
  if (ds > kMaxSec) return Duration::max();
  if (ds < -kMaxSec) return Duration::min();
  return Duration(ds * 1'000'000'000 + (nsec_ - o.nsec_));
}

Time Time::operator+(Duration d) const {
  int64_t ns = d.count();
  // The remainder is never negative, so the two nanosecond parts sum to at most 1,999,999,998,
  // which fits an int32_t, and fromUnix carries the extra second.
  int64_t s = floorDiv(ns, 1'000'000'000);
  return fromUnix(sec_ + s, nsec_ + static_cast<int32_t>(ns - s * 1'000'000'000), offset_);
}

std::string Time::rfc3339() const {
  int64_t localSec = sec_ + offset_;
  int64_t days = floorDiv(localSec, 86400);
  int64_t rem = localSec - days * 86400;
  Civil c = civilFromDays(days);
  std::string out;
  out.reserve(36);
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.y, c.m, c.d,
                 rem / 3600, (rem / 60) % 60, rem % 60);
  if (nsec_ != 0) {
    // Zero padding keeps the place value: 1000 ns becomes 000001000 and is cut to 000001.
    std::string frac = fmt::format("{:09d}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int off = offset_ < 0 ? -offset_ : offset_;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', off / 3600,
                   (off / 60) % 60);
  }
  return out;
}

std::optional<Time> Time::parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test has to come before s[4], because the first digits call only proves four
  // characters; after it, the fixed positions up to 18 exist.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t frac = 0;
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    while (n < 9) {
      frac *= 10;
      ++n;
    }
    nsec = static_cast<int32_t>(frac);
  }
  if (i >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The fields are zone time, so the offset comes off to reach UTC: 23:13:20+01:00 is stored as
  // 22:13:20 with offset 3600.
  int64_t local = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                  h * 3600 + mi * 60 + se;
  return fromUnix(local - offset, nsec, offset);
}

namespace {
class SystemClock final : public Clock {
 public:
  Time now() const override { return Time::fromSystem(std::chrono::system_clock::now()).local(); }
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& systemClock() {
  static const SystemClock kClock;
  return kClock;
}

std::string logTimestamp(std::chrono::system_clock::time_point tp) {
  time_t t = std::chrono::system_clock::to_time_t(tp);
  struct tm tmv{};
  localtime_r(&t, &tmv);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tmv.tm_year + 1900, tmv.tm_mon + 1,
                     tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

}  // namespace velorand
