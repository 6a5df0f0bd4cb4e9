/*
 * Checks interface states, the radio's kernel messages and the gateway's internet access by
 * reading sysfs and running outside commands. run() repeats checkInterfaces(), which goes through
 * the interfaces in their given order and ends with the internet check. No result is kept between
 * cycles, so a lasting fault is reported again each time. The stop token goes into each command
 * and is tested between steps, so a shutdown is not mistaken for a finding.
 */
#include "telemetry/network_watchdog.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/fd.h"
#include "base/gotext.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace velorand {
namespace {

constexpr const char* kSpiHang = "SPI transfer timed out";


}  // namespace

NetworkWatchdog::NetworkWatchdog(std::vector<std::string> interfaces, NetworkWatchdogOptions opts)
    : interfaces_(std::move(interfaces)), opts_(std::move(opts)) {}

void NetworkWatchdog::run(std::stop_token st, Duration interval) {
  logf("[WATCHDOG] Network Interface Monitor Started | Interval: {}", formatDuration(interval));
  runPeriodic(st, interval, [&] { checkInterfaces(st); });
}

void NetworkWatchdog::checkInterfaces(std::stop_token st) {
  if (opts_.mock) return;
  for (const auto& name : interfaces_) {
    // Each interface may cost several commands that can run up to their time limit, so the stop is
    // tested before each one.
    if (st.stop_requested()) return;
    auto raw = opts_.env->files.read(opts_.sysClassNet / name / "operstate", 4096);
    if (!raw) continue;  // no such interface on this router
    const std::string state(trimSpace(*raw));
    // Linux reports "unknown" for interfaces whose driver does not maintain the state, so it is no
    // sign of a fault.
    if (state != "up" && state != "unknown") {
      audit().log("Network", "warning", fmt::format("Interface {} state is {}. Attempting recovery...", name, state));
      recoverInterface(name, st);
    }
    // The radio check also follows a failed state, but an interface without an operstate file was
    // skipped above.
    if (name == "wlan0") checkMorseHealth(st);
  }
  if (st.stop_requested()) return;
  checkInternet(st);
}

void NetworkWatchdog::recoverInterface(const std::string& name, std::stop_token st) {
  (void)opts_.env->run({opts_.ifup, name}, RunOptions{.timeout = opts_.commandTimeout, .stop = st}, nullptr);
  // An ifup cut short by shutdown was not really issued.
  if (st.stop_requested()) return;
  audit().log("Network", "info", fmt::format("Recovery command issued for {}", name));
}

void NetworkWatchdog::checkInternet(std::stop_token st) {
  auto gw = opts_.env->run({opts_.batctl, "gw"},
                           RunOptions{.timeout = opts_.commandTimeout, .maxOutput = 64 << 10, .stop = st}, nullptr);
  // A failed batctl counts as not being a gateway, so ordinary nodes never ping.
  if (!gw || gw->output.find("server") == std::string::npos) return;
  auto ping = opts_.env->run({opts_.ping, "-c", "1", "-W", "2", "8.8.8.8"},
                             RunOptions{.timeout = opts_.commandTimeout, .maxOutput = 64 << 10, .stop = st}, nullptr);
  // A ping killed by shutdown says nothing about the internet.
  if (!ping && !st.stop_requested())
    audit().log("Network", "critical", "Internet Propagation FAILURE! Gateway cannot reach 8.8.8.8");
}

void NetworkWatchdog::checkMorseHealth(std::stop_token st) {
  auto log = opts_.env->run({opts_.dmesg}, RunOptions{.timeout = opts_.commandTimeout, .stop = st}, nullptr);
  if (log && log->output.find(kSpiHang) != std::string::npos)
    audit().log("Radio", "critical", "HaLow SPI BUS HANG detected! Physical power cycle required.");
}

}  // namespace velorand
