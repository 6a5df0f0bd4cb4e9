// Wall-clock instants with a zone offset, as carried in JSON records and logs, and the clock
// seam through which every time-dependent behaviour reads the time so tests can move it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velorand {

using Duration = std::chrono::nanoseconds;

// An instant with nanosecond precision and the zone offset it is written in. The
// default value is the zero time, 0001-01-01T00:00:00Z, written wherever a time was never set.
class Time {
 public:
  Time() = default;
  static Time fromUnix(int64_t sec, int32_t nsec, int32_t offsetSec = 0);
  static Time fromSystem(std::chrono::system_clock::time_point tp);

  bool isZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t unixSec() const { return sec_; }
  int32_t nanos() const { return nsec_; }
  int32_t offsetSec() const { return offset_; }

  // The same instant written in this machine's local zone.
  Time local() const;
  Time utc() const { return fromUnix(sec_, nsec_, 0); }

  // Saturating difference (this - other).
  Duration operator-(const Time& other) const;
  Time operator+(Duration d) const;
  Time operator-(Duration d) const { return *this + (-d); }
  // Instants compare by position on the time line, whatever their offsets.
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  auto operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" or "+hh:mm".
  std::string rfc3339() const;
  // Parses RFC 3339 (fraction optional, any number of digits up to nine, "Z" or offset).
  static std::optional<Time> parseRFC3339(std::string_view s);

 private:
  static constexpr int64_t kZeroSec = -62135596800LL;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// A point on the monotonic clock. Only the distance between two of them means anything: it
// never jumps, whatever NTP or a GPS fix does to the wall clock of a router that has no
// real-time clock. The default value marks "never".
using MonoTime = std::chrono::steady_clock::time_point;

// Source of the current time, with two faces. Every age, timeout, grace period and cache
// lifetime is measured on monotonic(); now() is only for times that are shown, logged or sent,
// so a step of the wall clock in either direction changes no decision. Production code uses
// systemClock(); tests hand in a FakeClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
  virtual MonoTime monotonic() const = 0;
};

const Clock& systemClock();

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::fromUnix(1700000000, 0)) : wallNs_(toNs(start)) {}
  Time now() const override {
    const int64_t ns = wallNs_.load();
    return Time::fromUnix(ns / 1'000'000'000, static_cast<int32_t>(ns % 1'000'000'000));
  }
  MonoTime monotonic() const override {
    return MonoTime(std::chrono::duration_cast<MonoTime::duration>(Duration(monoNs_.load())));
  }
  // Time passing: both faces move.
  void advance(Duration d) {
    wallNs_ += d.count();
    monoNs_ += d.count();
  }
  // The wall clock being set (NTP, GPS, an operator): only the wall face moves.
  void stepWall(Duration d) { wallNs_ += d.count(); }
  void setWall(Time t) { wallNs_ = toNs(t); }

 private:
  static int64_t toNs(Time t) { return t.unixSec() * 1'000'000'000 + t.nanos(); }
  std::atomic<int64_t> wallNs_;
  // Starts well away from zero, like a machine that has been up a while, so that MonoTime{}
  // ("never") is never a time the clock shows.
  std::atomic<int64_t> monoNs_{int64_t{1000} * 1'000'000'000};
};

// Local-time calendar text for the log prefix: "YYYY/MM/DD HH:MM:SS".
std::string logTimestamp(std::chrono::system_clock::time_point tp);

}  // namespace velorand
