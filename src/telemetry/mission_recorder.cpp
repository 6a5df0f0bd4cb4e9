/*
 * Turns the current position, battery and stream records into CSV lines and appends them to one
 * file per session. run calls openLog, which picks a directory, creates the file and writes the
 * header, then recordSample once per period, and closeLog at the end. A line is built by
 * sampleLine before mu_ is taken; the mutex covers the open file and its path.
 */
#include "telemetry/mission_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/periodic.h"
#include "base/strings.h"

namespace velorand {
namespace {

// stat follows links, so a link to a directory counts as one.
bool isDirectory(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void writeAll(int fd, std::string_view data) {
  // A write may take just part of the data; the loop goes on with the rest, and repeats a call
  // that a signal interrupted.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the next sample tries again with its own line
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Local calendar fields of t, taken from its RFC 3339 text ("YYYY-MM-DDTHH:MM:SS...").
std::string compactLocalStamp(Time t) {
  // Rebuilding the time from whole seconds drops the fraction before the conversion to the local
  // zone.
  const std::string s = Time::fromUnix(t.unixSec(), 0).local().rfc3339();
  if (s.size() < 19) return s;
  // The offsets skip the separators: 2023-11-15T00:13:20 becomes 20231115_001320.
  return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "_" + s.substr(11, 2) + s.substr(14, 2) + s.substr(17, 2);
}

}  // namespace

Result<> makeDirs(const std::filesystem::path& dir) {
  // An empty path counts as made.
  if (dir.empty() || isDirectory(dir)) return {};
  const std::filesystem::path parent = dir.parent_path();
  // The root is its own parent; without the second test the recursion would not end there.
  if (!parent.empty() && parent != dir) {
    if (auto made = makeDirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  const int err = errno;
  // EEXIST is success when someone else made the directory after the check above. When a plain
  // file holds the name, the error is reported as "not a directory" instead.
  if (err == EEXIST && isDirectory(dir)) return {};
  return fail("mkdir " + dir.string() + ": " + errnoText(err == EEXIST ? ENOTDIR : err));
}

std::string missionFileName(const std::string& nodeName, Time start) {
  std::string safe = nodeName;
  std::replace(safe.begin(), safe.end(), '/', '_');
  return "mission_" + safe + "_" + compactLocalStamp(start) + ".csv";
}

std::string csvTextField(std::string_view s) {
  std::string out;
  // A cell starting with one of these is a formula to a spreadsheet (a node renamed to
  // "=HYPERLINK(...)" would plant one in every review); the quote makes it text again.
  if (!s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos) out += '\'';
  out += s;
  // Tests the text with its added quote mark, so a field can get both treatments: a CR followed by
  // x becomes "'<CR>x" with the double quotes outermost.
  if (out.find_first_of(",\"\r\n") == std::string::npos) return out;
  std::string quoted = "\"";
  for (char c : out) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string missionSampleLine(Time now, const std::string& nodeName, const GPSReading& gps,
                              const BatteryReading& battery, int64_t avgTQ, int64_t streamCount) {
  const std::string stamp = Time::fromUnix(now.unixSec(), 0).local().rfc3339();
  return fmt::format("{},{},{:.6f},{:.6f},{:.2f},{:.2f},{},{},{}\n", csvTextField(stamp), csvTextField(nodeName),
                     gps.lat, gps.lon, gps.alt, battery.voltage, battery.percentage, avgTQ, streamCount);
}

// clock_ is bound through opts_, which is declared before it and so is already filled, while the
// parameter opts has been moved from. The three records are held by reference and must outlive the
// recorder.
MissionRecorder::MissionRecorder(const StreamRegistry& registry, const GPSData& gps, const BatteryData& battery,
                                 std::string nodeName, MissionRecorderOptions opts)
    : registry_(registry),
      gpsData_(gps),
      batteryData_(battery),
      nodeName_(std::move(nodeName)),
      opts_(std::move(opts)),
      clock_(*opts_.env->clock) {}

void MissionRecorder::run(std::stop_token st, Duration period) {
  if (!openLog()) return;
  runPeriodic(st, period, [this] { recordSample(); });
  closeLog();
}

bool MissionRecorder::openLog() {
  std::filesystem::path dir = opts_.missionDir;
  if (dir.empty()) dir = kDefaultDir;
  if (auto made = makeDirs(dir); !made) {
    std::filesystem::path tmp = opts_.tmpDir;
    if (tmp.empty()) tmp = "/tmp";
    const std::filesystem::path fallback = tmp / kFallbackDirName;
    logf("[RECORDER] {} not writable ({}); using {} instead", dir.string(), made.error().text, fallback.string());
    dir = fallback;
    (void)makeDirs(dir);  // a failure here shows when the file is created
  }

  // The name has a resolution of one second, so a second start within the same second gets the
  // same path and truncates that file.
  const std::filesystem::path path = dir / missionFileName(nodeName_, clock_.now());
  // O_NOFOLLOW: the fallback lives under a world-writable directory, where a planted link
  // must not redirect the truncation to some other file.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) {
    logf("[RECORDER] Failed to create mission log: open {}: {}", path.string(), errnoText(errno));
    return false;
  }
  writeAll(fd.get(), kHeader);
  {
    // The file is published after the header is written, so a sample from another thread cannot
    // land ahead of it.
    std::lock_guard l(mu_);
    logFile_ = std::move(fd);
    logPath_ = path;
  }
  logf("[RECORDER] Session Started | Logging to: {}", path.string());
  return true;
}

std::string MissionRecorder::sampleLine() const {
  // The sources are read one after another, not as one snapshot, so a line can combine values from
  // slightly different moments.
  const GPSReading gps = gpsData_.getData();
  const BatteryReading battery = batteryData_.getData();
  int64_t count = 0;
  int64_t sum = 0;
  registry_.forEach([&](const Stream& s) {
    ++count;
    // TQ is batman's 0-255 figure; a record carrying an absurd one must not overflow the sum.
    if (__builtin_add_overflow(sum, s.tq, &sum)) sum = s.tq < 0 ? INT64_MIN : INT64_MAX;
  });
  // Integer division drops the fraction: 255, 200 and 0 give 455 / 3 = 151. No streams gives 0
  // instead of a division by zero.
  const int64_t avg = count == 0 ? 0 : sum / count;
  return missionSampleLine(clock_.now(), nodeName_, gps, battery, avg, count);
}

void MissionRecorder::recordSample() {
  // Built before locking, so the walk over the registry does not hold up logPath or closeLog.
  const std::string line = sampleLine();
  std::lock_guard l(mu_);
  if (!logFile_.valid()) return;
  writeAll(logFile_.get(), line);
  (void)::fsync(logFile_.get());
}

void MissionRecorder::closeLog() {
  std::lock_guard l(mu_);
  // logPath_ is kept, so the last file can still be found after closing.
  logFile_.reset();
}

std::filesystem::path MissionRecorder::logPath() const {
  std::lock_guard l(mu_);
  return logPath_;
}

}  // namespace velorand
