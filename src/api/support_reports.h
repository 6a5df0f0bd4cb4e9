// Support tickets filed from the dashboard: the ticket record with its JSON form, the decoding
// of a filed ticket, and the in-memory list the API keeps for the life of the process. The list
// is bounded (count and bytes) so that clients filing tickets cannot grow the agent's memory
// without limit on a router with a few tens of megabytes: past the bound the oldest go first.
#pragma once

#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace velorand {

struct SupportReport {
  std::string id;
  std::string category;
  std::string severity;
  std::string title;
  std::string description;
  std::string contactEmail;  // omitted when empty
  std::string diagnostics;   // compact JSON of an object with at least one member; empty: omitted
  Time createdAt;
};

void writeSupportReport(JSONWriter& w, const SupportReport& r);

// Decodes a filed ticket from a request body (first JSON value, member names matched exactly or
// else without regard to case). `id` and `createdAt` must have their types but are not kept.
Result<SupportReport> decodeSupportReport(std::string_view body);

// Writes any JSON value as a generic decoder would hand it back: object members in ascending
// key order (the last of duplicate keys wins), numbers as 64-bit floats.
void writeGenericJSON(JSONWriter& w, const boost::json::value& v);

struct SupportReportLimits {
  size_t maxReports = 200;
  size_t maxTotalBytes = 1 << 20;  // JSON size of all kept tickets
  size_t maxReportBytes = 64 << 10;  // JSON size of one ticket
};

class SupportReportStore {
 public:
  explicit SupportReportStore(SupportReportLimits limits = {}) : limits_(limits) {}
  // Appends a ticket; the oldest tickets go when a bound is passed. False (nothing stored) when
  // the ticket alone is larger than maxReportBytes.
  bool add(SupportReport r);
  // All kept tickets, oldest first.
  std::vector<SupportReport> all() const;
  const SupportReportLimits& limits() const { return limits_; }

 private:
  struct Entry {
    SupportReport report;
    size_t bytes;
  };
  SupportReportLimits limits_;
  mutable std::shared_mutex mu_;
  std::deque<Entry> reports_;
  size_t totalBytes_ = 0;
};

}  // namespace velorand
