/*
 * Runs the monitor against battery files in a temporary directory and a shell script standing in
 * for i2cget. The script answers by register and appends its arguments to a log, so a test can
 * tell which source was used and in what order the registers were read. Single ticks are driven
 * through readOnce on a fake clock; the last tests call run on a thread to check how it ends.
 */
#include "telemetry/battery_monitor.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

// A gauge answer: the text i2cget prints, or nullopt for a failing read.
using Answer = std::optional<std::string>;

class BatteryMonitorTest : public ::testing::Test {
 protected:
  // Declared before calls_, whose initial value is built from this directory's path.
  testing::TempDir dir_;
  FakeClock clock_;
  BatteryData battery_{clock_};
  std::string calls_ = (dir_.path() / "calls").string();

  // A fake i2cget that logs its arguments and answers per register.
  std::string fakeI2cget(const Answer& voltage, const Answer& percent, const std::string& name = "i2cget") {
    auto branch = [](const Answer& a) { return a ? "printf '%s\\n' '" + *a + "'" : std::string("echo 'Error: Read failed' >&2; exit 1"); };
    // The monitor passes -y 1 0x17, the register and w, so the register is the script's fourth
    // argument.
    std::string script = "#!/bin/sh\necho \"$*\" >> '" + calls_ + "'\ncase \"$4\" in\n  0x05) " + branch(voltage) +
                         ";;\n  0x13) " + branch(percent) + ";;\n  *) exit 2;;\nesac\n";
    return dir_.write(name, script, true).string();
  }

  // A log that was never created reads as an empty string, which is how tests see that i2cget did
  // not run.
  std::string callLog() const {
    std::ifstream in(calls_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  BatteryMonitorOptions options(std::string i2cget, std::string file = "") {
    BatteryMonitorOptions o;
    o.i2cget = std::move(i2cget);
    // Without a file, the options point to a name that does not exist in the temporary directory.
    // The default path under /tmp would let a file on the test machine decide the result.
    o.batteryFile = file.empty() ? (dir_.path() / "no_battery_data").string() : file;
    return o;
  }
};

TEST_F(BatteryMonitorTest, BatteryFileWinsAndGaugeIsNotRead) {
  struct Case {
    std::string content;
    double volts;
    int64_t percent;
  } cases[] = {
      {"12.34 87\n", 12.34, 87},
      {"  12.34\t\t87 more fields 1 2\n", 12.34, 87},
      {"abc 87", 0, 87},  // a field that does not parse counts as 0
      {"11.9 87%", 11.9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto file = dir_.write("battery_data", c.content).string();
    // The gauge would answer 12.4 V and 90 %, unlike any case here, so a reading from the wrong
    // source would show.
    BatteryMonitor mon(battery_, options(fakeI2cget("0x3070", "0x5a"), file));
    // Moves the time on for each case, so that the time check below proves this case stored a
    // reading and did not see the one before.
    clock_.advance(1s);
    ASSERT_TRUE(mon.readOnce());
    BatteryReading b = battery_.getData();
    EXPECT_DOUBLE_EQ(b.voltage, c.volts);
    EXPECT_EQ(b.percentage, c.percent);
    EXPECT_EQ(b.current, 0);
    EXPECT_EQ(b.time, clock_.now());
  }
  EXPECT_EQ(callLog(), "") << "i2cget ran although the battery file had a reading";
}

TEST_F(BatteryMonitorTest, UnusableBatteryFileFallsBackToGauge) {
  std::string directory = (dir_.path() / "is_a_dir").string();
  std::filesystem::create_directory(directory);
  std::string files[] = {
      dir_.write("single", "12.34\n").string(),
      dir_.write("empty", "").string(),
      directory,
      (dir_.path() / "missing").string(),
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    BatteryMonitor mon(battery_, options(fakeI2cget("0x3070", "0x5a"), f));
    ASSERT_TRUE(mon.readOnce());
    EXPECT_DOUBLE_EQ(battery_.getData().voltage, 12.4);
    EXPECT_EQ(battery_.getData().percentage, 90);
  }
  // The log grows over all the cases; the search needs one voltage read directly followed by a
  // percentage read.
  EXPECT_NE(callLog().find("-y 1 0x17 0x05 w\n-y 1 0x17 0x13 w\n"), std::string::npos) << callLog();
}

TEST_F(BatteryMonitorTest, GaugeWordsAreByteSwappedWhenImplausible) {
  // The limits in numbers: 0x4e20 is 20000 mV and stays, while 0x4e21 is 20001 mV and swaps to
  // 0x214e, 8526 mV. 0x65 is 101 and swaps to 0x6500. Negative values lie below both limits and
  // pass unchanged.
  struct Case {
    std::string voltage, percent;
    double volts;
    int64_t pct;
  } cases[] = {
      {"0x3070", "0x5a", 12.4, 90},
      {"0x7030", "0x5a00", 12.4, 90},   // both read with their bytes the other way round
      {"12400", "87", 12.4, 87},        // decimal output
      {"0x4e20", "0x64", 20.0, 100},    // exactly 20 V and 100 % are taken as they are
      {"0x4e21", "0x65", 8.526, 0x6500},  // just above: swapped, however odd the result
      {"0x1234e21", "0x5a", 8.526, 90},   // only the low 16 bits are swapped
      {"-0x10", "-1", -0.016, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voltage + " " + c.percent);
    BatteryMonitor mon(battery_, options(fakeI2cget(c.voltage, c.percent)));
    ASSERT_TRUE(mon.readOnce());
    BatteryReading b = battery_.getData();
    EXPECT_DOUBLE_EQ(b.voltage, c.volts);
    EXPECT_EQ(b.percentage, c.pct);
    EXPECT_EQ(b.current, 0);
  }
}

TEST_F(BatteryMonitorTest, FailedGaugeReadLeavesRecordAlone) {
  battery_.update(11.1, 42, 0);
  const BatteryReading before = battery_.getData();
  // With the clock moved on, an update that should not have happened would show in the time even
  // if it stored the same values.
  clock_.advance(30s);
  struct Case {
    std::string name;
    std::string i2cget;
  } cases[] = {
      {"voltage read fails", fakeI2cget(std::nullopt, "0x5a", "a")},
      {"voltage is not a number", fakeI2cget("Error: Read failed", "0x5a", "b")},
      {"percentage read fails", fakeI2cget("0x3070", std::nullopt, "c")},
      {"percentage is not a number", fakeI2cget("0x3070", "0x", "d")},
      {"percentage is empty", fakeI2cget("0x3070", "", "e")},
      {"no i2cget at all", (dir_.path() / "nonexistent" / "i2cget").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatteryMonitor mon(battery_, options(c.i2cget));
    EXPECT_FALSE(mon.readOnce());
    BatteryReading b = battery_.getData();
    EXPECT_EQ(b.voltage, before.voltage);
    EXPECT_EQ(b.percentage, before.percentage);
    EXPECT_EQ(b.time, before.time);
  }
}

TEST_F(BatteryMonitorTest, PercentageIsNotReadAfterFailedVoltage) {
  BatteryMonitor mon(battery_, options(fakeI2cget(std::nullopt, "0x5a")));
  EXPECT_FALSE(mon.readOnce());
  // One line in the log: the failed voltage read ended the tick before the percentage register was
  // asked for.
  EXPECT_EQ(callLog(), "-y 1 0x17 0x05 w\n");
}

TEST_F(BatteryMonitorTest, HungGaugeIsKilled) {
  // exec replaces the shell with sleep, so the process that gets killed is the sleeping one itself
  // and no child is left behind.
  std::string hung = dir_.write("i2cget", "#!/bin/sh\necho \"$*\" >> '" + calls_ + "'\nexec sleep 60\n", true).string();
  auto opts = options(hung);
  opts.commandTimeout = 200ms;
  BatteryMonitor mon(battery_, opts);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mon.readOnce());
  // Well above the 200 ms timeout to allow for a slow machine, and well below the script's 60 s
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(battery_.getData().time.isZero());
}

TEST_F(BatteryMonitorTest, MonitorTicksUntilStopped) {
  auto file = dir_.write("battery_data", "12.34 87\n").string();
  BatteryMonitor mon(battery_, options(fakeI2cget("0x3070", "0x5a"), file));
  std::atomic<bool> returned{false};
  std::jthread t([&](std::stop_token st) {
    mon.run(st, 5ms);
    // Set only after run has come back, so the wait below sees the monitor's loop end and not just
    // the stop request.
    returned = true;
  });
  EXPECT_TRUE(testing::waitUntil([&] { return battery_.getData().percentage == 87; }))
      << "the monitor never stored the battery file's reading";
  t.request_stop();
  EXPECT_TRUE(testing::waitUntil([&] { return returned.load(); })) << "the monitor did not end on the stop signal";
}

TEST_F(BatteryMonitorTest, StopSignalEndsHungGaugeRead) {
  std::string hung = dir_.write("i2cget", "#!/bin/sh\necho \"$*\" >> '" + calls_ + "'\nexec sleep 60\n", true).string();
  auto opts = options(hung);
  // An hour rules out the timeout, so a prompt return must come from the stop signal.
  opts.commandTimeout = 1h;
  BatteryMonitor mon(battery_, opts);
  std::atomic<bool> returned{false};
  std::jthread t([&](std::stop_token st) {
    mon.run(st, 1ms);
    returned = true;
  });
  // The script logs before it sleeps, so a line in the log means the read is under way when the
  // stop is requested.
  ASSERT_TRUE(testing::waitUntil([&] { return !callLog().empty(); })) << "the monitor never ran i2cget";
  t.request_stop();
  EXPECT_TRUE(testing::waitUntil([&] { return returned.load(); })) << "a hung i2cget kept the monitor past the stop signal";
}

TEST_F(BatteryMonitorTest, SimulatedModeIdles) {
  // Both the file and the gauge could supply a reading here, so the zero time and the empty log
  // show that neither was used.
  auto opts = options(fakeI2cget("0x3070", "0x5a"), dir_.write("battery_data", "12.34 87\n").string());
  opts.simulated = true;
  BatteryMonitor mon(battery_, opts);
  std::atomic<bool> returned{false};
  std::jthread t([&](std::stop_token st) {
    mon.run(st, 1ms);
    returned = true;
  });
  // No stop is requested before this wait: run has to return by itself.
  EXPECT_TRUE(testing::waitUntil([&] { return returned.load(); })) << "the monitor kept running in simulated mode";
  EXPECT_TRUE(battery_.getData().time.isZero());
  EXPECT_EQ(callLog(), "");
}
}  // namespace
}  // namespace velorand
