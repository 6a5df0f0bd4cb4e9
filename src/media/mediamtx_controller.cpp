/*
 * Drives a MediaMTX server through its HTTP API: lists, adds and deletes media paths, waits for a
 * path to become ready, and runs two periodic jobs. Every listing passes through decodePathList(),
 * which turns the JSON reply into PathInfo entries. The reaper feeds those entries to
 * reapStalePaths(), which decides from remembered times what has been idle too long, and deletes
 * the names it returns. The health check requests the same list but looks only at whether the
 * request succeeded.
 */
#include "media/mediamtx_controller.h"

#include <unordered_set>

#include "base/audit.h"
#include "base/gotext.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/url.h"

namespace velorand {

namespace {
// The source type that listPaths() hides and that the reaper is limited to; paths with other
// source types are never reaped.
constexpr std::string_view kRTSPSource = "rtspSource";
}

MediaMTXController::MediaMTXController(MediaMTXControllerOptions opts)
    : opts_(std::move(opts)), client_(HTTPClientOptions{.timeout = opts_.timeout}) {}

// Missing or null "items" means an empty list, while a wrong JSON type anywhere fails the whole
// decode, so callers never see a partial list.
Result<std::vector<PathInfo>> decodePathList(std::string_view body) {
  auto v = parseJSON(body);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("json: cannot unmarshal " + std::string(jsonKindName(*v)) + " into path list");
  std::vector<PathInfo> out;
  const boost::json::value* items = findMember(v->get_object(), "items");
  if (items == nullptr || items->is_null()) return out;
  if (!items->is_array()) return fail("json: cannot unmarshal " + std::string(jsonKindName(*items)) + " into items");
  out.reserve(items->get_array().size());
  for (const auto& item : items->get_array()) {
    PathInfo p;
    if (item.is_null()) {
      // A null item still yields an entry with default fields, which keeps the result as long as
      // the array.
      out.push_back(p);
      continue;
    }
    if (!item.is_object()) return fail("json: cannot unmarshal " + std::string(jsonKindName(item)) + " into path item");
    const JSONField fields[] = {{"name", &p.name}, {"ready", &p.ready}};
    if (auto r = decodeFields(item.get_object(), fields); !r) return fail(r.error());
    // Without a source object the type keeps its default and the path is still listed.
    if (const auto* src = findMember(item.get_object(), "source"); src != nullptr && !src->is_null()) {
      if (!src->is_object()) return fail("json: cannot unmarshal " + std::string(jsonKindName(*src)) + " into source");
      const JSONField sf[] = {{"type", &p.sourceType}};
      if (auto r = decodeFields(src->get_object(), sf); !r) return fail(r.error());
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<PathInfo>> MediaMTXController::listPathInfos(std::stop_token st) const {
  auto res = client_.get(opts_.apiURL + "/v3/paths/list", st);
  if (!res) return fail(res.error());
  return decodePathList(res->body);
}

Result<std::vector<PathInfo>> MediaMTXController::listPathInfos() const { return listPathInfos({}); }

Result<std::vector<std::string>> MediaMTXController::listPaths() const {
  auto infos = listPathInfos();
  if (!infos) return fail(infos.error());
  std::vector<std::string> names;
  for (const auto& p : *infos)
    if (p.ready && p.sourceType != kRTSPSource) names.push_back(p.name);
  return names;
}

namespace {
// The name as the last part of an API URL; names that would resolve to another path are refused
// before anything is sent.
Result<std::string> pathPart(std::string_view name) {
  // Escaping keeps the name within a single URL part, so a name cannot redirect an add or delete
  // to a different API path.
  auto escaped = escapePathName(name);
  if (!escaped) return fail("path name " + quote(name) + " is not a usable media path");
  return std::move(*escaped);
}
}  // namespace

Result<> MediaMTXController::addPath(const std::string& name, const std::string& sourceURL) const {
  auto part = pathPart(name);
  if (!part) return fail(part.error());
  JSONWriter w;
  w.beginObject().field("source", sourceURL).field("sourceProtocol", "tcp").endObject();
  auto res = client_.post(opts_.apiURL + "/v3/config/paths/add/" + *part, "application/json", w.take());
  if (!res) return fail(res.error());
  return {};
}

Result<> MediaMTXController::deletePath(const std::string& name) const {
  auto part = pathPart(name);
  if (!part) return fail(part.error());
  auto res = client_.remove(opts_.apiURL + "/v3/config/paths/delete/" + *part);
  if (!res) return fail(res.error());
  return {};
}

// Asks at least once, even with a zero timeout, and treats a failed listing as "not ready yet".
// The deadline is checked only between a listing and the next sleep, so the wait can run past it
// by one poll and one request.
bool waitPathReady(const PathInfoLister& lister, const std::string& name, Duration timeout, Duration poll,
                   std::stop_token st) {
  // One blocking wait for the caller: its deadline is on the real clock its sleeps run on.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto list = lister.listPathInfos()) {
      for (const auto& p : *list)
        if (p.name == name && p.ready) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!sleepFor(st, poll)) return false;
  }
}

// Returns rtspSource paths that stayed not ready for at least grace. With a grace of 30 s, a path
// first seen idle at 100 s is kept at 120 s and returned at 130 s. Times count from the first pass
// that saw the path idle, not from when it became so.
std::vector<std::string> reapStalePaths(const std::vector<PathInfo>& paths, ReaperMemory& memory, MonoTime now,
                                        Duration grace) {
  std::vector<std::string> stale;
  std::unordered_set<std::string> present;
  for (const auto& p : paths) present.insert(p.name);
  for (const auto& p : paths) {
    if (p.sourceType != kRTSPSource || p.ready) {
      // Becoming ready even once clears the time, so a later idle spell gets the full grace again.
      memory.erase(p.name);
      continue;
    }
    auto it = memory.find(p.name);
    if (it == memory.end()) {
      memory.emplace(p.name, now);
    } else if (now - it->second >= grace) {
      stale.push_back(p.name);
      // Forgotten as soon as it is reported: if the deletion fails, the path waits out another
      // full grace before the next try.
      memory.erase(it);
    }
  }
  // Drops names no longer listed, which bounds the memory and keeps a new path of the same name
  // from inheriting an old time.
  std::erase_if(memory, [&](const auto& kv) { return !present.contains(kv.first); });
  return stale;
}

void MediaMTXController::runPathReaper(std::stop_token st, Duration interval, Duration grace) const {
  const Clock& clock = *opts_.env->clock;
  ReaperMemory memory;
  runPeriodic(st, interval, [&] {
    auto list = listPathInfos(st);
    // A failed listing skips the pass and leaves the memory alone; treating it as an empty list
    // would restart every path's grace.
    if (!list) return;
    for (const auto& name : reapStalePaths(*list, memory, clock.monotonic(), grace)) {
      if (auto r = deletePath(name))
        logf("[REAPER] deleted leaked rtspSource path {} (not-ready > {})", name, formatDuration(grace));
      else
        logf("[REAPER] failed to delete stale MediaMTX path {}: {}", name, r.error().text);
    }
  });
}

void MediaMTXController::runHealthCheck(std::stop_token st, Duration interval) const {
  AuditBuffer& audit = opts_.env->auditLog();
  runPeriodic(st, interval, [&] {
    // The stop token lets shutdown interrupt a pending request instead of waiting for its timeout.
    auto res = client_.get(opts_.apiURL + "/v3/paths/list", st);
    // A request cut short by shutdown says nothing about the server.
    if (!res && !st.stop_requested()) audit.log("MediaMTX", "error", "API Unresponsive");
  });
}

}  // namespace velorand
