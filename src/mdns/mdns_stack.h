// An mDNS/DNS-SD stack that runs inside the agent (no system daemon, no D-Bus): it publishes
// address and service records for one host name on chosen interfaces, answers queries and
// re-announces on its own thread. Records are withdrawn with goodbye packets when their
// publication or the stack itself goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace velorand {

struct MDNSStackOptions {
  // Our host label (without ".local"); also the default target of published services.
  std::string hostName;
  // Names of the interfaces the stack may use; empty means every usable interface.
  std::vector<std::string> interfaces;
  // How long start() waits for the stack to come up.
  std::chrono::milliseconds startTimeout{5000};
};

// One A record (and its reverse pointer) for the stack's host name on one interface.
struct MDNSAddressRecord {
  unsigned interfaceIndex = 0;
  std::string ipv4;  // dotted text
};

// One DNS-SD service instance, announced on every interface the stack uses.
struct MDNSServiceRecord {
  std::string instance;
  std::string type;  // "_name._tcp"
  std::string domain = "local.";
  std::string host;  // target host name; empty means the stack's own host name
  uint16_t port = 0;
  std::vector<std::string> txt;  // in wire order
};

class MDNSStack;
struct MDNSStackState;  // opaque: the library's objects live behind it

// A group of records published together. Destroying it (or Withdraw) sends goodbyes for them.
class MDNSPublication {
 public:
  MDNSPublication() = default;
  MDNSPublication(MDNSPublication&&) noexcept = default;
  MDNSPublication& operator=(MDNSPublication&& o) noexcept;
  ~MDNSPublication();
  void withdraw();
  bool active() const { return id_ != 0; }

 private:
  friend class MDNSStack;
  MDNSPublication(std::shared_ptr<MDNSStackState> s, uint64_t id) : shared_(std::move(s)), id_(id) {}
  std::shared_ptr<MDNSStackState> shared_;
  uint64_t id_ = 0;
};

class MDNSStack {
 public:
  // Called on the stack's thread: keep it short and do not call back into the stack from it.
  using FailureCallback = std::function<void(const Error&)>;

  // Opens the sockets on the calling thread's network namespace and starts the stack's thread.
  static Result<std::unique_ptr<MDNSStack>> start(const MDNSStackOptions& opts);
  // Withdraws every publication (goodbyes) and stops the thread.
  ~MDNSStack();
  MDNSStack(const MDNSStack&) = delete;
  MDNSStack& operator=(const MDNSStack&) = delete;

  // Adds and commits the records as one group. Fails when the stack rejects a record;
  // a conflict found later on the network (a name taken by another host) goes to onFailure.
  Result<MDNSPublication> publish(const std::vector<MDNSAddressRecord>& addresses,
                                  const std::vector<MDNSServiceRecord>& services, FailureCallback onFailure = {});

 private:
  explicit MDNSStack(std::shared_ptr<MDNSStackState> s) : shared_(std::move(s)) {}
  std::shared_ptr<MDNSStackState> shared_;
};

}  // namespace velorand
