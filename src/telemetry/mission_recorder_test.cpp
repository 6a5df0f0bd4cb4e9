/*
 * Runs the recorder against real files in a temporary directory, with a fake clock and, where
 * local times are compared, a pinned zone. Most tests build a recorder from the fixture's shared
 * records, call openLog and recordSample directly, and compare the file's text. Two run the worker
 * on its own thread, to check that it ends without a log and on the stop signal. The CSV escaping
 * is tested without any file.
 */
#include "telemetry/mission_recorder.h"

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Pins the local zone for the test (POSIX "UTC-2" is two hours east of UTC).
class ScopedZone {
 public:
  // The C library caches the zone, so tzset has to follow the change of TZ; env_ is constructed
  // before this body runs.
  explicit ScopedZone(const std::string& tz) : env_("TZ", tz) { ::tzset(); }
  ~ScopedZone() { ::tzset(); }

 private:
  testing::ScopedEnv env_;
};

// The records and the recorder's environment share clock_, so one advance moves them all. clock_
// is declared before its users, which makes it outlive them.
class MissionRecorderTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  FakeClock clock_{Time::fromUnix(1700000000, 0)};  // 2023-11-14T22:13:20Z
  StreamRegistry registry_{clock_};
  GPSData gps_{clock_};
  BatteryData battery_{clock_};
  const Env machine_ = testing::envWithClock(clock_);
  // Neither "missions" nor "run" exists yet, so opening a log also exercises the creation of
  // parents.
  std::map<std::string, std::string> dirs_{{"VELORAND_MISSION_DIR", (dir_.path() / "missions" / "run").string()}};

  // Returned as a temporary built in place, which works although the recorder cannot be copied. An
  // entry missing from dirs_ reads as an empty string, which selects the recorder's default.
  MissionRecorder recorder(const std::string& node = "alpha") {
    return MissionRecorder(registry_, gps_, battery_, node,
                           MissionRecorderOptions{.missionDir = dirs_["VELORAND_MISSION_DIR"],
                                                  .tmpDir = dirs_["TMPDIR"],
                                                  .env = &machine_});
  }

  void addStream(const std::string& id, int64_t tq) {
    registry_.addOrUpdate(Stream{.id = id, .sourceNode = "bravo", .tq = tq});
  }
};

TEST_F(MissionRecorderTest, CreatesDirectoryAndNamedFileWithHeader) {
  ScopedZone zone("UTC-2");
  // The mask is fixed so that the modes can be predicted: 0666 becomes 0644, while 0755 stays. It
  // is restored before the first ASSERT, which could leave the test early.
  const mode_t old = ::umask(022);
  testing::LogCapture logs;
  MissionRecorder rec = recorder();
  const bool opened = rec.openLog();
  ::umask(old);
  ASSERT_TRUE(opened);

  // The UTC time 22:13:20 on the 14th is 00:13:20 on the 15th in this zone.
  const auto want = dir_.path() / "missions" / "run" / "mission_alpha_20231115_001320.csv";
  EXPECT_EQ(rec.logPath(), want);
  EXPECT_EQ(readFile(want), "timestamp,node,lat,lon,alt,battery_v,battery_pct,avg_tq,stream_count\n");
  EXPECT_TRUE(logs.contains("[RECORDER] Session Started | Logging to: " + want.string()));

  struct stat st{};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "file mode should be 0666 under the 022 mask";
  for (const auto& d : {dir_.path() / "missions", dir_.path() / "missions" / "run"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
  }
}

TEST_F(MissionRecorderTest, SampleLines) {
  ScopedZone zone("UTC-2");
  // The comma forces the node field into quotes in each line.
  MissionRecorder rec = recorder("alpha,one");
  ASSERT_TRUE(rec.openLog());

  // No streams, no fix, no battery reading yet.
  clock_.advance(30s + 400ms);  // the fraction is not written
  rec.recordSample();

  gps_.update(34.0522, -118.2437, 100.0, 5.0, true, 8);
  battery_.update(12.6, 95, 0.5);
  addStream("cam1", 255);
  addStream("cam2", 200);
  addStream("cam3", 0);  // counts and pulls the average down
  clock_.advance(30s);
  rec.recordSample();

  // These values test rounding: a tiny negative latitude keeps its sign as -0.000000, the
  // longitude rounds up to 1.234568, and -3.005 gives -3.00 because the nearest double lies just
  // short of the half.
  gps_.update(-0.0000004, 1.23456789, -3.005, 0, false, 0);
  battery_.update(11.996, 7, 0);
  // An offline stream still counts: (455 + 3) / 4 is 114.5, written as 114.
  registry_.addOrUpdate(Stream{.id = "local", .sourceNode = "self", .status = "offline", .tq = 3});
  clock_.advance(30s);
  rec.recordSample();

  EXPECT_EQ(readFile(rec.logPath()),
            "timestamp,node,lat,lon,alt,battery_v,battery_pct,avg_tq,stream_count\n"
            "2023-11-15T00:13:50+02:00,\"alpha,one\",0.000000,0.000000,0.00,0.00,0,0,0\n"
            "2023-11-15T00:14:20+02:00,\"alpha,one\",34.052200,-118.243700,100.00,12.60,95,151,3\n"
            "2023-11-15T00:14:50+02:00,\"alpha,one\",-0.000000,1.234568,-3.00,12.00,7,114,4\n");
}

TEST(MissionCSV, TextFieldsAreQuotedAndNeverFormulas) {
  // Each case pairs a raw text with its exact CSV form. They cover plain text, characters that
  // need quoting, leading formula signs, and texts that need both treatments.
  struct Case {
    std::string text, written;
  } cases[] = {
      {"alpha", "alpha"},
      {"", ""},
      {"node 7", "node 7"},
      {"a=b", "a=b"},  // only a leading sign starts a formula
      {"it's", "it's"},
      {"alpha,one", "\"alpha,one\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=1+2", "'=1+2"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
  };
  for (const auto& c : cases) EXPECT_EQ(csvTextField(c.text), c.written) << c.text;

  // A hostile name is one cell; the numbers around it, negative ones too, stay numbers.
  ScopedZone zone("UTC0");
  // Negative coordinates and a negative average check that the leading minus of a number gets no
  // quote mark.
  GPSReading gps;
  gps.lat = -33.5;
  gps.lon = -70.25;
  gps.alt = -4;
  BatteryReading battery;
  battery.voltage = 12.5;
  battery.percentage = 80;
  EXPECT_EQ(missionSampleLine(Time::fromUnix(1700000000, 0), "=SUM(A1),\"x\"", gps, battery, -1, 2),
            "2023-11-14T22:13:20Z,\"'=SUM(A1),\"\"x\"\"\",-33.500000,-70.250000,-4.00,12.50,80,-1,2\n");
}

TEST_F(MissionRecorderTest, UtcZoneIsWrittenAsZ) {
  ScopedZone zone("UTC0");
  MissionRecorder rec = recorder();
  ASSERT_TRUE(rec.openLog());
  EXPECT_EQ(rec.logPath().filename(), "mission_alpha_20231114_221320.csv");
  rec.recordSample();
  EXPECT_NE(readFile(rec.logPath()).find("\n2023-11-14T22:13:20Z,alpha,"), std::string::npos);
}

TEST_F(MissionRecorderTest, FallsBackToTempDirectory) {
  ScopedZone zone("UTC0");
  // A plain file where a directory is needed makes creation fail for root too, which removed
  // permissions would not.
  dir_.write("blocker", "a file, not a directory");
  // makeDirs goes up to "blocker", gets EEXIST from mkdir and finds no directory there, so the
  // expected message names the blocker rather than the full path.
  dirs_["VELORAND_MISSION_DIR"] = (dir_.path() / "blocker" / "missions").string();
  // This directory does not exist either, so the fallback has to create both levels.
  dirs_["TMPDIR"] = (dir_.path() / "tmp").string();
  testing::LogCapture logs;
  MissionRecorder rec = recorder();
  ASSERT_TRUE(rec.openLog());

  const auto fallback = dir_.path() / "tmp" / "velorand_mission_data";
  EXPECT_EQ(rec.logPath(), fallback / "mission_alpha_20231114_221320.csv");
  EXPECT_TRUE(logs.contains("[RECORDER] " + (dir_.path() / "blocker" / "missions").string() + " not writable (mkdir " +
                            (dir_.path() / "blocker").string() + ": not a directory); using " + fallback.string() +
                            " instead"))
      << "fallback line missing";
  rec.recordSample();
  EXPECT_NE(readFile(rec.logPath()).find("alpha,0.000000"), std::string::npos);
}

TEST_F(MissionRecorderTest, UncreatableFileMeansNoRecording) {
  dir_.write("blocker", "x");
  dirs_["VELORAND_MISSION_DIR"] = (dir_.path() / "blocker" / "a").string();
  // With the fallback blocked as well, its directory error is ignored and the failure shows when
  // the file is opened.
  dirs_["TMPDIR"] = (dir_.path() / "blocker" / "b").string();
  testing::LogCapture logs;
  MissionRecorder rec = recorder();
  EXPECT_FALSE(rec.openLog());
  EXPECT_TRUE(logs.contains("[RECORDER] Failed to create mission log: open " + (dir_.path() / "blocker").string() +
                            "/b/velorand_mission_data/mission_alpha_"))
      << "failure line missing";
  rec.recordSample();  // must not crash or write anywhere
  // The path is stored after a successful open, so it stays empty here.
  EXPECT_TRUE(rec.logPath().empty());

  std::atomic<bool> returned{false};
  // Declared after rec and returned, so leaving the test stops and joins the thread before either
  // is destroyed.
  std::jthread t([&](std::stop_token st) {
    // With a period of one hour, a return within the wait means that run gave up at once instead
    // of waiting for a tick.
    rec.run(st, 1h);
    returned = true;
  });
  EXPECT_TRUE(testing::waitUntil([&] { return returned.load(); })) << "Start kept running without a log";
}

TEST_F(MissionRecorderTest, RestartInSameSecondTruncatesAndLinksAreNotFollowed) {
  {
    // The inner scope closes the first recorder's file. The clock stands still, so the second
    // recorder gets the same file name.
    MissionRecorder first = recorder();
    ASSERT_TRUE(first.openLog());
    first.recordSample();
    first.recordSample();
  }
  MissionRecorder second = recorder();
  ASSERT_TRUE(second.openLog());
  // Just the header remains, so the two earlier samples were truncated away.
  EXPECT_EQ(readFile(second.logPath()), MissionRecorder::kHeader);

  // A link planted where the next file will be is refused rather than followed.
  clock_.advance(1s);
  auto victim = dir_.write("victim", "keep me");
  MissionRecorder probe = recorder();
  const auto target = std::filesystem::path(dirs_["VELORAND_MISSION_DIR"]) / missionFileName("alpha", clock_.now());
  std::filesystem::create_symlink(victim, target);
  // O_NOFOLLOW makes open fail when the last path component is a link; following it would have
  // emptied the victim through O_TRUNC.
  EXPECT_FALSE(probe.openLog());
  EXPECT_EQ(readFile(victim), "keep me");
}

TEST_F(MissionRecorderTest, SlashInNodeNameStaysInDirectory) {
  // Each slash turns into an underscore, giving .._.._etc_x, which is an ordinary file name
  // without any path step.
  MissionRecorder rec = recorder("../../etc/x");
  ASSERT_TRUE(rec.openLog());
  EXPECT_EQ(rec.logPath().parent_path(), std::filesystem::path(dirs_["VELORAND_MISSION_DIR"]));
  EXPECT_TRUE(rec.logPath().filename().string().starts_with("mission_.._.._etc_x_"));
  rec.recordSample();
  EXPECT_NE(readFile(rec.logPath()).find(",../../etc/x,"), std::string::npos) << "the CSV keeps the name unchanged";
}

TEST_F(MissionRecorderTest, WorkerSamplesUntilStopped) {
  MissionRecorder rec = recorder();
  std::atomic<bool> returned{false};
  std::jthread t([&](std::stop_token st) {
    rec.run(st, 5ms);
    returned = true;
  });
  // Counts newlines, the header's included. The path is empty until the worker has opened its log,
  // and the literal 0l keeps both returns the same type, as the lambda's deduced result requires.
  auto lines = [&] {
    auto p = rec.logPath();
    if (p.empty()) return 0l;
    auto text = readFile(p);
    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
  };
  // Three lines are the header and at least two samples, so the worker repeats its work.
  EXPECT_TRUE(testing::waitUntil([&] { return lines() >= 3; })) << "the recorder did not write samples";
  t.request_stop();
  EXPECT_TRUE(testing::waitUntil([&] { return returned.load(); })) << "the recorder did not end on the stop signal";
  // Counted after run has returned, so the worker can no longer add a line between the two counts.
  const long after = lines();
  rec.recordSample();  // the log is closed now
  EXPECT_EQ(lines(), after);
}

}  // namespace
}  // namespace velorand
