/*
 * Runs real commands such as sh, echo and sleep through both ways of starting a child, and checks
 * the captured output, the exact error texts, the output limit and the cleanup of a dropped child.
 * It needs those tools in PATH.
 */
#include "base/subprocess.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

TEST(Subprocess, CapturesStdoutAndReportsExitStatus) {
  auto ok = runProcess({"sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->output, "out\n");

  auto combined = runProcess({"sh", "-c", "echo out; echo err >&2"}, {.capture = RunOptions::Capture::Combined});
  ASSERT_TRUE(combined);
  EXPECT_NE(combined->output.find("err"), std::string::npos);

  RunResult partial;
  auto bad = runProcess({"sh", "-c", "echo partial; exit 3"}, {}, &partial);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "exit status 3");
  EXPECT_EQ(partial.output, "partial\n");
}

TEST(Subprocess, ArgumentsAreNeverInterpretedByAShell) {
  testing::TempDir dir;
  // A shell would run the touch and create the file; echo has to print the text as it stands
  // instead.
  auto r = runProcess({"echo", "$(touch " + (dir.path() / "pwned").string() + ")", ";", "ls"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
  EXPECT_NE(r->output.find("$(touch"), std::string::npos);
}

TEST(Subprocess, MissingProgramAndTimeoutTexts) {
  auto missing = runProcess({"velorand-no-such-tool"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "exec: \"velorand-no-such-tool\": executable file not found in $PATH");

  auto missingPath = runProcess({"/nonexistent/batctl"});
  ASSERT_FALSE(missingPath);
  EXPECT_EQ(missingPath.error().text, "fork/exec /nonexistent/batctl: No such file or directory");

  // The 100 ms limit ends the 30 second sleep with SIGKILL, so the text is that of the signal.
  auto slow = runProcess({"sleep", "30"}, {.timeout = 100ms});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text, "signal: killed");
}

TEST(Subprocess, OutputIsBounded) {
  // 100000 bytes exceed Linux's default 64 KiB pipe buffer, so head can finish only if the dropped
  // part is read too.
  auto r = runProcess({"sh", "-c", "head -c 100000 /dev/zero"}, {.maxOutput = 1000});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output.size(), 1000u);
}

TEST(Subprocess, ChildProcessIsReapedWhenReleased) {
  pid_t pid;
  {
    auto child = ChildProcess::start({"sleep", "30"});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Signal 0 only checks that the pid exists, and a zombie would still count as existing.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped, no zombie left

  auto quick = ChildProcess::start({"sh", "-c", "exit 4"});
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->wait(), "exit status 4");
}

}  // namespace
}  // namespace velorand
