/*
 * Runs three commands through ServiceControl, each on a simulated and on a real node, and compares
 * what reached the runner with what was logged. A recording runner takes the place of real
 * processes, so the real case can be checked without restarting anything.
 */
#include "api/service_control.h"

#include <mutex>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

// A command runner that records what it was asked to run and runs nothing.
struct RecordingRunner {
  // The runner is called on a job's thread while the test body runs on another, so both sides take
  // this lock around ran.
  std::mutex mu;
  std::vector<std::vector<std::string>> ran;
  CommandRunner runner() {
    // The returned runner holds a pointer to this recorder, which must therefore outlive the
    // ServiceControl using it; in the test rec is declared first.
    return [this](const std::vector<std::string>& argv, const RunOptions&, RunResult*) -> Result<RunResult> {
      std::lock_guard l(mu);
      ran.push_back(argv);
      return RunResult{.output = "", .exitCode = 0};
    };
  }
  std::vector<std::vector<std::string>> commands() {
    std::lock_guard l(mu);
    return ran;
  }
};

TEST(ServiceControl, ASimulatedNodeLogsItsCommandsAndRunsNoneOnTheHost) {
  struct Case {
    const char* service;
    const char* action;
    std::vector<std::string> argv;
    const char* logLine;
  } cases[] = {
      {"node", "reboot", {"reboot"}, "REBOOTING NODE..."},
      {"mediamtx", "restart", {"/etc/init.d/mediamtx", "restart"}, "Restarting MediaMTX..."},
      {"velorand", "stop", {"/etc/init.d/velorand", "restart"}, "Restarting Velorand Agent..."},
  };
  for (bool simulated : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.service) + (simulated ? " on a simulated node" : " on a router"));
      RecordingRunner rec;
      testing::LogCapture logs;
      {
        ServiceControl control(rec.runner(), {.delay = 1ms, .simulated = simulated});
        ASSERT_TRUE(control.schedule(c.service, c.action, {}));
        // The destructor stops waits that are still running, so leaving the block early could
        // cancel the command. The log line comes just before run_ is called, so it proves only
        // that the delay has passed.
        ASSERT_TRUE(testing::waitUntil([&] { return logs.contains(c.logLine); })) << "the command never came due";
      }  // joins the command's thread: whatever it was to run has run
      std::string command;
      for (const auto& a : c.argv) command += (command.empty() ? "" : " ") + a;
      const std::string standIn = "[SERVICE-CONTROL] simulated node: \"" + command + "\" not run on this host";
      if (simulated) {
        EXPECT_TRUE(rec.commands().empty());
        EXPECT_TRUE(logs.contains(standIn));
      } else {
        EXPECT_EQ(rec.commands(), std::vector<std::vector<std::string>>{c.argv});
        EXPECT_FALSE(logs.contains(standIn));
      }
    }
}

}  // namespace
}  // namespace velorand
