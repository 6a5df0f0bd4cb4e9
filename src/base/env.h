// What the agent takes from the machine around it, as one seam: time, the environment's
// variables, child processes, network interfaces, small files and the audit log. Production code uses
// Env::system(); a test copies it and replaces what it fakes. Whoever is handed an Env keeps a
// pointer to it, so the Env outlives them (the agent owns one for its whole life).
//
// How the clock reaches a module: a module configured by an options struct takes
// `const Env* env` there and reads env->clock; a small class constructed directly, with no
// options struct (StreamRegistry, RareLog, AuditBuffer, StampedRecord, ...), takes a
// `const Clock&` in its constructor.
//
// Every age, period, timeout and cache lifetime reads that clock. Only an I/O deadline inside one
// blocking call (a socket read or write, a poll, a child's wait, one timed wait) may read
// std::chrono::steady_clock directly.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/netif.h"
#include "base/subprocess.h"
#include "base/time.h"

namespace velorand {

class AuditBuffer;

// The variable's value, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The real environment.
EnvLookup processEnv();

struct Env {
  const Clock* clock = &systemClock();
  EnvLookup vars = processEnv();  // read only by the configuration pass (agent/config.cpp)
  CommandRunner run = processRunner();
  InterfaceLister interfaces = listInterfaces;
  Files files;
  AuditBuffer* audit = nullptr;  // nullptr: the process's audit log

  AuditBuffer& auditLog() const;
  // The machine itself.
  static const Env& system();
};

}  // namespace velorand
