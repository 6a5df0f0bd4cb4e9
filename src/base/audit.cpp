/*
 * Keeps the latest audit events in a fixed-size ring and echoes each one to the log. Messages are
 * shortened before they reach either place, and a shared mutex lets readers copy the ring
 * concurrently while writers take it alone.
 */
#include "base/audit.h"

#include <mutex>

#include "base/log.h"
#include "base/strings.h"

namespace velorand {

void writeAuditEvent(JSONWriter& w, const AuditEvent& e) {
  w.beginObject()
      .field("timestamp", e.timestamp)
      .field("service", e.service)
      .field("level", e.level)
      .field("message", e.message)
      .endObject();
}

AuditBuffer::AuditBuffer(const Clock& clock) : clock_(clock) { events_.reserve(kLimit); }

namespace {
std::string boundedMessage(const std::string& message) {
  if (message.size() <= AuditBuffer::kMaxMessageBytes) return message;
  // Cuts by bytes without splitting a UTF-8 character; the mark is added afterwards, so the result
  // can exceed kMaxMessageBytes by its length.
  std::string out(utf8Prefix(message, AuditBuffer::kMaxMessageBytes));
  out += AuditBuffer::kTruncatedMark;
  return out;
}
}  // namespace

void AuditBuffer::log(const std::string& service, const std::string& level, const std::string& message) {
  std::string bounded = boundedMessage(message);
  std::string line = "[AUDIT-" + toUpper(level) + "] " + service + ": " + bounded;
  std::unique_lock lock(mu_);
  // The clock is read under the lock so that timestamps are taken in insertion order.
  AuditEvent e{clock_.now(), service, level, std::move(bounded)};
  if (events_.size() < kLimit) {
    events_.push_back(std::move(e));
  } else {
    // Overwrite the oldest slot instead of shifting 99 events on every call.
    events_[head_] = std::move(e);
    head_ = (head_ + 1) % kLimit;
  }
  // Written under the lock so log lines appear in the same order as the events.
  logLine(line);
}

std::vector<AuditEvent> AuditBuffer::getEvents() const {
  std::shared_lock lock(mu_);
  std::vector<AuditEvent> out;
  out.reserve(events_.size());
  // head_ stays 0 until the ring is full, then marks the oldest event, so this walks oldest to
  // newest. When empty, the loop never reaches the modulo by zero.
  for (size_t i = 0; i < events_.size(); ++i) out.push_back(events_[(head_ + i) % events_.size()]);
  return out;
}

AuditBuffer& globalAudit() {
  static AuditBuffer buffer;
  return buffer;
}

}  // namespace velorand
