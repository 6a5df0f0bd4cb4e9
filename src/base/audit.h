// The node's short in-memory record of notable operational events (recoveries, failures,
// remote commands), read by operators through the audit endpoint. Each event is also echoed
// to the process log at once.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/time.h"

namespace velorand {

struct AuditEvent {
  Time timestamp;
  std::string service;
  std::string level;  // "info", "warning", "error" or "critical"
  std::string message;
};

void writeAuditEvent(JSONWriter& w, const AuditEvent& e);

class AuditBuffer {
 public:
  static constexpr size_t kLimit = 100;
  // Messages carry text from clients (service names, stream ids); a longer one is cut on a
  // character boundary and marked, so that 100 events stay a few tens of KiB and log lines
  // stay readable.
  static constexpr size_t kMaxMessageBytes = 512;
  static constexpr std::string_view kTruncatedMark = " [truncated]";

  explicit AuditBuffer(const Clock& clock = systemClock());

  // Records one event (the newest kLimit are kept) and writes "[AUDIT-LEVEL] service: message".
  // A message longer than kMaxMessageBytes keeps its first characters and gets kTruncatedMark.
  void log(const std::string& service, const std::string& level, const std::string& message);
  // The retained events, oldest first; a copy the caller owns.
  std::vector<AuditEvent> getEvents() const;

 private:
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::vector<AuditEvent> events_;  // ring of kLimit entries once full
  size_t head_ = 0;                 // index of the oldest event once full
};

// The one audit log of the process.
AuditBuffer& globalAudit();

}  // namespace velorand
