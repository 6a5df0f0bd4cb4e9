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

struct MdnsStackOptions {
  // Our host label (without ".local"); also the default target of published services.
  std::string hostName;
  // Names of the interfaces the stack may use; empty means every usable interface.
  std::vector<std::string> interfaces;
  // How long start() waits for the stack to come up.
  std::chrono::milliseconds startTimeout{5000};
};

// One A record (and its reverse pointer) for the stack's host name on one interface.
struct MdnsAddressRecord {
  unsigned interfaceIndex = 0;
  std::string ipv4;  // dotted text
};

// One DNS-SD service instance, announced on every interface the stack uses.
struct MdnsServiceRecord {
  std::string instance;
  std::string type;  // "_name._tcp"
  std::string domain = "local.";
  std::string host;  // target host name; empty means the stack's own host name
  uint16_t port = 0;
  std::vector<std::string> txt;  // in wire order
};

class MdnsStack;
struct MdnsStackState;  // opaque: the library's objects live behind it

// A group of records published together. Destroying it (or Withdraw) sends goodbyes for them.
class MdnsPublication {
 public:
  MdnsPublication() = default;
  MdnsPublication(MdnsPublication&&) noexcept = default;
  MdnsPublication& operator=(MdnsPublication&& o) noexcept;
  ~MdnsPublication();
  void withdraw();
  bool active() const { return id_ != 0; }

 private:
  friend class MdnsStack;
  MdnsPublication(std::shared_ptr<MdnsStackState> s, uint64_t id) : shared_(std::move(s)), id_(id) {}
  std::shared_ptr<MdnsStackState> shared_;
  uint64_t id_ = 0;
};

class MdnsStack {
 public:
  // Called on the stack's thread: keep it short and do not call back into the stack from it.
  using FailureCallback = std::function<void(const Error&)>;

  // Opens the sockets on the calling thread's network namespace and starts the stack's thread.
  static Result<std::unique_ptr<MdnsStack>> start(const MdnsStackOptions& opts);
  // Withdraws every publication (goodbyes) and stops the thread.
  ~MdnsStack();
  MdnsStack(const MdnsStack&) = delete;
  MdnsStack& operator=(const MdnsStack&) = delete;

  // Adds and commits the records as one group. Fails when the stack rejects a record;
  // a conflict found later on the network (a name taken by another host) goes to onFailure.
  Result<MdnsPublication> publish(const std::vector<MdnsAddressRecord>& addresses,
                                  const std::vector<MdnsServiceRecord>& services, FailureCallback onFailure = {});

 private:
  explicit MdnsStack(std::shared_ptr<MdnsStackState> s) : shared_(std::move(s)) {}
  std::shared_ptr<MdnsStackState> shared_;
};

}  // namespace velorand
