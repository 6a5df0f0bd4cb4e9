/*
 * Runs the governor on real commands: a script that fails, sleep, true and a program that does not
 * exist. Results are read from status(), captured log lines, the audit buffer and a file the
 * script writes. Supervision runs on its own thread, so tests wait for a state with waitUntil
 * before checking what must already have happened by then.
 */
#include "media/process_governor.h"

#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/audit.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
using testing::waitUntil;

ProcessGovernorOptions optionsWithDelay(std::optional<std::string> delay, const Env* env = &Env::system()) {
  return ProcessGovernorOptions{.recoveryDelay = recoveryDelayFrom(delay), .env = env};
}

// A file that cannot be opened reads as an empty string, so polling one that does not exist yet is
// fine.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts lines, not occurrences: a line holding the text twice counts once.
size_t countLines(const LogCapture& logs, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : logs.lines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

TEST(ProcessGovernor, ThrottleRewritesOnlyFfmpegCommandsOfThreeWordsOrMore) {
  const std::string cam = "ffmpeg -i /dev/video0 -f rtsp rtsp://127.0.0.1:8554/cam";
  EXPECT_EQ(ProcessGovernor::commandFor(cam, "throttle"),
            "ffmpeg -i /dev/video0 -f rtsp -b:v 400k -maxrate 500k -bufsize 800k -r 15 -g 30 rtsp://127.0.0.1:8554/cam");
  // Any other preset, including "Throttle" with a capital, returns the command untouched.
  EXPECT_EQ(ProcessGovernor::commandFor(cam, "normal"), cam);
  EXPECT_EQ(ProcessGovernor::commandFor(cam, "Throttle"), cam);
  EXPECT_EQ(ProcessGovernor::commandFor("gst-launch-1.0 a b c", "throttle"), "gst-launch-1.0 a b c");
  EXPECT_EQ(ProcessGovernor::commandFor("ffmpeg out", "throttle"), "ffmpeg out");
  // The program is recognised by "ffmpeg" anywhere in the line, so a full path works. Rewriting
  // splits and rejoins the words, which reduces runs of spaces to one.
  EXPECT_EQ(ProcessGovernor::commandFor("  /opt/ffmpeg   -i  x   out ", "throttle"),
            "/opt/ffmpeg -i x -b:v 400k -maxrate 500k -bufsize 800k -r 15 -g 30 out");
}

TEST(ProcessGovernor, RecoveryDelayFromTheEnvironment) {
  LogCapture logs;
  const std::map<std::optional<std::string>, Duration> cases = {
      {std::nullopt, 5s}, {"", 5s}, {"1s", 1s}, {"250ms", 250ms}, {"-1s", -1s}, {"0", 0s}, {"abc", 5s}};
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(recoveryDelayFrom(value), want) << value.value_or("<unset>");
  }
  // Exactly one line, because unset and empty values take the default silently.
  EXPECT_EQ(countLines(logs, "[GOVERNOR] ignoring invalid VELORAND_RECOVERY_DELAY=\"abc\""), 1u);
}

TEST(ProcessGovernor, UpdateBitrateRecordsOnlyChanges) {
  LogCapture logs;
  AuditBuffer audit;
  const Env env = testing::envWithAudit(audit);
  std::stop_source stop;
  ProcessGovernor g(stop.get_token(), optionsWithDelay("0s", &env));
  // startIngest stores the command and sets the preset to "normal" before it finds nothing to run.
  // Without this call the preset would be empty, and the "normal" below would count as a change.
  g.startIngest("   ");  // nothing to run; the preset is still "normal"
  g.updateBitrate("cam1", "normal");
  EXPECT_TRUE(audit.getEvents().empty());
  EXPECT_FALSE(logs.contains("ACTION"));
  g.updateBitrate("cam1", "Throttle");
  // The repeat equals the stored preset and returns early, which leaves one event. Upper case
  // appears only in the log line; the audit message keeps the caller's spelling.
  g.updateBitrate("cam1", "Throttle");
  EXPECT_TRUE(logs.contains("[GOVERNOR] ACTION: THROTTLE bitrate for stream cam1"));
  auto events = audit.getEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].service, "Codec");
  EXPECT_EQ(events[0].level, "info");
  EXPECT_EQ(events[0].message, "Governor applied Throttle to cam1");
}

TEST(ProcessGovernor, BlankCommandLeavesTheGovernorIdle) {
  LogCapture logs;
  std::stop_source stop;
  ProcessGovernor g(stop.get_token(), optionsWithDelay("0s"));
  g.startIngest(" \t ");
  EXPECT_TRUE(logs.contains("[GOVERNOR] ingest command has no program; ingest stays stopped"));
  auto s = g.status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.restarts, 0);
  // configured only means that the stored command text is not empty, and blanks are text.
  EXPECT_TRUE(s.configured);
  EXPECT_EQ(g.injectFailure().error().text, "no managed process running");
}

TEST(ProcessGovernor, IdleWithoutCommand) {
  std::stop_source stop;
  ProcessGovernor g(stop.get_token());
  auto s = g.status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.restarts, 0);
  EXPECT_FALSE(s.configured);
  EXPECT_EQ(g.injectFailure().error().text, "no managed process running");
}

TEST(ProcessGovernor, FailingCommandIsRestartedAndThrottledOnTheNextStart) {
  TempDir dir;
  // Records its arguments, then fails, so every start is visible and followed by a recovery.
  auto tool = dir.write("fake-ffmpeg", "#!/bin/sh\necho \"$*\" >> '" + (dir.path() / "runs").string() + "'\nexit 3\n", true);
  LogCapture logs;
  std::stop_source stop;
  ProcessGovernor g(stop.get_token(), optionsWithDelay("20ms"));
  const std::string cmd = tool.string() + " -i /dev/video0 -f rtsp rtsp://127.0.0.1:8554/cam";
  g.startIngest(cmd);
  EXPECT_TRUE(logs.contains("[GOVERNOR] Starting Managed Ingest: " + cmd));
  EXPECT_TRUE(logs.contains("[GOVERNOR] NORMAL OPS: Restoring original command: " + cmd));
  ASSERT_TRUE(waitUntil([&] { return g.status().restarts >= 1; })) << "no recovery after a failed exit";
  EXPECT_TRUE(logs.contains("[GOVERNOR] Process exited: exit status 3. Auto-recovering in 20ms..."));
  g.updateBitrate("cam", "throttle");
  // Waits on the script's own record, not the log, because the log line is written before the
  // launch and would not prove that the child received the options.
  ASSERT_TRUE(waitUntil([&] { return slurp(dir.path() / "runs").find("-b:v 400k") != std::string::npos; }))
      << "the throttle preset was not applied at a restart";
  EXPECT_TRUE(logs.contains("[GOVERNOR] CONGESTION RESPONSE: Throttling active. New command: " + tool.string() +
                            " -i /dev/video0 -f rtsp -b:v 400k -maxrate 500k -bufsize 800k -r 15 -g 30 "
                            "rtsp://127.0.0.1:8554/cam"));
  EXPECT_TRUE(logs.contains("[GOVERNOR] Restarting process for throttle..."));
  // The closing line break shows that the URL is still the last argument, after the added options.
  EXPECT_NE(slurp(dir.path() / "runs").find("-i /dev/video0 -f rtsp -b:v 400k -maxrate 500k -bufsize 800k -r 15 -g 30 rtsp://127.0.0.1:8554/cam\n"),
            std::string::npos);
  EXPECT_TRUE(g.status().configured);
}

TEST(ProcessGovernor, FaultInjectionKillsAndRecovers) {
  LogCapture logs;
  std::stop_source stop;
  ProcessGovernor g(stop.get_token(), optionsWithDelay("10ms"));
  g.startIngest("sleep 30");
  // The pid is set on the supervising thread some time after startIngest returns, so early
  // attempts fail with "no managed process running" and are repeated.
  ASSERT_TRUE(waitUntil([&] { return g.injectFailure().has_value(); })) << "the ingest never had a process to kill";
  EXPECT_TRUE(logs.contains("[GOVERNOR] FAULT INJECTION: killing managed process (pid "));
  ASSERT_TRUE(waitUntil([&] { return g.status().restarts == 1 && g.status().running; })) << "no recovery after the kill";
  EXPECT_TRUE(logs.contains("[GOVERNOR] Process exited: signal: killed. Auto-recovering in 10ms..."));

  // The stop signal kills the child and ends supervision without a recovery.
  ASSERT_TRUE(waitUntil([&] { return countLines(logs, "NORMAL OPS") == 2; }));
  stop.request_stop();
  // The stop kills the child, and supervise() clears running before it sees the stop and returns,
  // so this exit is neither counted nor logged as a crash.
  ASSERT_TRUE(waitUntil([&] { return !g.status().running; })) << "the child outlived the stop signal";
  EXPECT_EQ(g.status().restarts, 1);
  EXPECT_EQ(countLines(logs, "Auto-recovering"), 1u);
  auto again = g.injectFailure();
  ASSERT_FALSE(again);
  // The last Child is kept after its exit with its pid and the reaped flag, hence this text and
  // not "no managed process running".
  EXPECT_EQ(again.error().text, "os: process already finished");
}

TEST(ProcessGovernor, CleanExitEndsSupervision) {
  LogCapture logs;
  std::stop_source stop;
  ProcessGovernor g(stop.get_token(), optionsWithDelay("0s"));
  g.startIngest("true");
  // running is already true when startIngest returns, so false here means the command has ended,
  // not that it has yet to start.
  ASSERT_TRUE(waitUntil([&] { return !g.status().running; })) << "the command never ran to its end";
  EXPECT_EQ(g.injectFailure().error().text, "os: process already finished");
  EXPECT_FALSE(g.status().running);
  EXPECT_EQ(g.status().restarts, 0);
  EXPECT_FALSE(logs.contains("Auto-recovering"));
}

// A failed launch takes the same path as a failed exit: log, delay, count, try again.
TEST(ProcessGovernor, MissingProgramIsRetriedEveryDelay) {
  LogCapture logs;
  std::stop_source stop;
  ProcessGovernor g(stop.get_token(), optionsWithDelay("5ms"));
  g.startIngest("velorand-no-such-ingest -i x");
  ASSERT_TRUE(waitUntil([&] { return g.status().restarts >= 3; }));
  EXPECT_TRUE(logs.contains(
      "[GOVERNOR] Process exited: exec: \"velorand-no-such-ingest\": executable file not found in $PATH. "
      "Auto-recovering in 5ms..."));
  // No launch ever set a pid, so there is no finished process to report, unlike after a clean
  // exit.
  EXPECT_EQ(g.injectFailure().error().text, "no managed process running");
}

}  // namespace
}  // namespace velorand
