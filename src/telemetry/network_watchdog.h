// Keeps an eye on the node's uplinks: once per interval it checks that the watched interfaces
// are up and tries to bring a failed one back with ifup, checks internet reachability when the
// node is the mesh's gateway, and looks for the HaLow radio's SPI bus hang in the kernel log.
// Findings go to the audit log, where the API and the dashboard show them; apart from ifup it
// repairs nothing.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "base/audit.h"
#include "base/env.h"
#include "base/time.h"

namespace velorand {

struct NetworkWatchdogOptions {
  // Mock mode: every cycle does nothing (emulation mode alone does not).
  bool mock = false;
  // Outside programs, looked up in PATH when they have no slash.
  std::string batctl = "batctl";
  std::string ifup = "ifup";
  std::string ping = "ping";
  std::string dmesg = "dmesg";
  // Where each interface's operstate file lives (<root>/<name>/operstate).
  std::filesystem::path sysClassNet = "/sys/class/net";
  // The commands run through it; findings go to its audit log.
  const Env* env = &Env::system();
  // A command that hangs (an ifup waiting on a dead link, a stuck batctl) is killed after this
  // so that later cycles still happen.
  Duration commandTimeout = std::chrono::seconds(30);
};

class NetworkWatchdog {
 public:
  explicit NetworkWatchdog(std::vector<std::string> interfaces, NetworkWatchdogOptions opts = {});

  // Logs its start, then runs one cycle per interval (the first one interval after the start)
  // until the stop signal, which also ends a command in progress.
  void run(std::stop_token st, Duration interval);

  // One full cycle: every watched interface (with the radio check for wlan0), then the
  // gateway's internet check. Does nothing in mock mode.
  void checkInterfaces(std::stop_token st = {});
  // Runs `ifup <name>` and records that it did.
  void recoverInterface(const std::string& name, std::stop_token st = {});
  // On a gateway (`batctl gw` says server), one ping to 8.8.8.8; failure is recorded.
  void checkInternet(std::stop_token st = {});
  // Records the radio's SPI time-out while the kernel log holds it.
  void checkMorseHealth(std::stop_token st = {});

  const std::vector<std::string>& interfaces() const { return interfaces_; }

 private:
  AuditBuffer& audit() const { return opts_.env->auditLog(); }

  const std::vector<std::string> interfaces_;
  const NetworkWatchdogOptions opts_;
};

}  // namespace velorand
