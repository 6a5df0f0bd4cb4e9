// The node's mission log for after-action review: one CSV file per run of the agent with one
// line per period giving the time, the node, its position, its battery and the number and
// average link quality of the streams it knows. Each line is forced to storage as it is
// written, so a node that loses power keeps everything up to its last sample.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/time.h"
#include "registry/stream_registry.h"
#include "telemetry/battery_data.h"
#include "telemetry/gps_data.h"

namespace velorand {

struct MissionRecorderOptions {
  // Where mission files go (VELORAND_MISSION_DIR); empty: /root/mission_data. When that cannot
  // be made, a directory under tmpDir (TMPDIR; empty: /tmp) takes its place.
  std::string missionDir;
  std::string tmpDir;
  const Env* env = &Env::system();  // its clock dates the file name and every sample
};

class MissionRecorder {
 public:
  static constexpr const char* kDefaultDir = "/root/mission_data";
  static constexpr const char* kFallbackDirName = "velorand_mission_data";
  static constexpr const char* kHeader = "timestamp,node,lat,lon,alt,battery_v,battery_pct,avg_tq,stream_count\n";

  MissionRecorder(const StreamRegistry& registry, const GPSData& gps, const BatteryData& battery,
                  std::string nodeName, MissionRecorderOptions opts = {});
  MissionRecorder(const MissionRecorder&) = delete;
  MissionRecorder& operator=(const MissionRecorder&) = delete;

  // Opens the log, then appends a sample once per period (the first one period after the
  // start) until the stop signal, and closes the log. Returns at once when the log cannot be
  // created: the agent then runs without one.
  void run(std::stop_token st, Duration period);

  // Chooses the directory, creates the file and writes the header. Returns whether a log is open.
  bool openLog();
  // Takes one sample and appends it (a no-op while no log is open).
  void recordSample();
  // Closes the log; later samples are dropped.
  void closeLog();

  // The full path of the open log (empty before openLog succeeded).
  std::filesystem::path logPath() const;

 private:
  std::string sampleLine() const;

  const StreamRegistry& registry_;
  const GPSData& gpsData_;
  const BatteryData& batteryData_;
  const std::string nodeName_;
  const MissionRecorderOptions opts_;
  const Clock& clock_;
  mutable std::mutex mu_;  // keeps a sample's write and sync together; guards the two below
  Fd logFile_;
  std::filesystem::path logPath_;
};

// "mission_<node>_<YYYYMMDD>_<HHMMSS>.csv" in the local time of start. A '/' in the node name
// would lead the file out of the mission directory, so it is written as '_' in the name.
std::string missionFileName(const std::string& nodeName, Time start);

// One sample line, newline included. Its text fields go through csvTextField; its numbers are
// written plain, a minus sign included.
std::string missionSampleLine(Time now, const std::string& nodeName, const GPSReading& gps,
                              const BatteryReading& battery, int64_t avgTQ, int64_t streamCount);

// A text field of the mission log as spreadsheets read it back: one that starts with "=", "+",
// "-", "@", a tab or a CR (which a spreadsheet would take for a formula) gets a "'" in front, and
// one that holds a comma, a double quote, a CR or an LF is put in double quotes with its quotes
// doubled (RFC 4180). Anything else is written unchanged.
std::string csvTextField(std::string_view s);

// Creates dir and any missing parents with mode 0755 (before the file-creation mask); an
// existing directory is fine. Errors read "mkdir <path>: <cause>".
Result<> makeDirs(const std::filesystem::path& dir);

}  // namespace velorand
