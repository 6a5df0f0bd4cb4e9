/*
 * Turns a posted ticket body into a SupportReport, writes tickets back as JSON, and keeps recent
 * ones in a bounded in-memory queue. Decoding re-encodes diagnostics through writeGenericJSON into
 * a string, which writeSupportReport later inserts verbatim. The store measures each ticket with
 * that same writer, so its byte limits refer to encoded JSON, not to memory used.
 */
#include "api/support_reports.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "api/request_body.h"

namespace velorand {

namespace json = boost::json;

void writeSupportReport(JSONWriter& w, const SupportReport& r) {
  w.beginObject()
      .field("id", r.id)
      .field("category", r.category)
      .field("severity", r.severity)
      .field("title", r.title)
      .field("description", r.description)
      .fieldOmitEmpty("contactEmail", r.contactEmail);
  if (!r.diagnostics.empty()) w.key("diagnostics").raw(r.diagnostics);
  w.field("createdAt", r.createdAt).endObject();
}

// Recurses once per nesting level. Integers pass through double, so those beyond 2^53 can lose
// precision: 9007199254740993 becomes 9007199254740992.
void writeGenericJSON(JSONWriter& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: w.null(); break;
    case json::kind::bool_: w.boolean(v.get_bool()); break;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: w.number(v.to_number<double>()); break;
    case json::kind::string: w.string(std::string_view(v.get_string())); break;
    case json::kind::array:
      w.beginArray();
      for (const auto& e : v.get_array()) writeGenericJSON(w, e);
      w.endArray();
      break;
    case json::kind::object: {
      // The views and pointers borrow from v, so the map must not outlive it; only the order is
      // rebuilt, no values are copied.
      std::map<std::string_view, const json::value*> sorted;
      for (const auto& m : v.get_object()) sorted[std::string_view(m.key())] = &m.value();
      w.beginObject();
      for (const auto& [k, val] : sorted) {
        w.key(k);
        writeGenericJSON(w, *val);
      }
      w.endObject();
      break;
    }
  }
}

Result<SupportReport> decodeSupportReport(std::string_view body) {
  auto obj = readJSONObjectBody(body);
  if (!obj) return fail(obj.error());
  SupportReport r;
  // Decoded only so that a wrongly typed id or createdAt still fails the request; the values are
  // dropped.
  std::string ignoredID;
  Time ignoredCreated;
  const std::array<JSONField, 7> fields{{
      {"id", &ignoredID},
      {"category", &r.category},
      {"severity", &r.severity},
      {"title", &r.title},
      {"description", &r.description},
      {"contactEmail", &r.contactEmail},
      {"createdAt", &ignoredCreated},
  }};
  if (auto d = decodeFields(*obj, fields); !d) return fail(d.error());
  // A missing member, null and {} all leave r.diagnostics empty, which the writer takes as "omit
  // the key".
  if (const json::value* diag = findMember(*obj, "diagnostics"); diag && !diag->is_null()) {
    if (!diag->is_object())
      return fail("json: cannot unmarshal " + std::string(jsonKindName(*diag)) +
                  " into field diagnostics of type map[string]interface {}");
    if (!diag->get_object().empty()) {
      JSONWriter w;
      writeGenericJSON(w, *diag);
      r.diagnostics = w.take();
    }
  }
  return r;
}

namespace {
size_t encodedSize(const SupportReport& r) {
  JSONWriter w;
  writeSupportReport(w, r);
  return w.str().size();
}
}  // namespace

bool SupportReportStore::add(SupportReport r) {
  // Measured before locking, so encoding doesn't hold up other callers. The size covers id and
  // createdAt as they are now, so set them before calling.
  const size_t bytes = encodedSize(r);
  if (bytes > limits_.maxReportBytes) return false;
  std::unique_lock l(mu_);
  // With maxReports at 200 and 200 kept, 201 > 200 drops one, and the push brings the count back
  // to 200. The empty check comes first because front() needs an element.
  while (!reports_.empty() &&
         (reports_.size() + 1 > limits_.maxReports || totalBytes_ + bytes > limits_.maxTotalBytes)) {
    totalBytes_ -= reports_.front().bytes;
    reports_.pop_front();
  }
  // Storing the size with the entry lets eviction subtract exactly what was added.
  reports_.push_back(Entry{std::move(r), bytes});
  totalBytes_ += bytes;
  return true;
}

std::vector<SupportReport> SupportReportStore::all() const {
  std::shared_lock l(mu_);
  std::vector<SupportReport> out;
  out.reserve(reports_.size());
  for (const auto& e : reports_) out.push_back(e.report);
  return out;
}

}  // namespace velorand
