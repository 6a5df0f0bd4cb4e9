#include "api/diagnostics_endpoints.h"

#include <array>

#include "api/node_health.h"
#include "api/request_body.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/strings.h"

namespace velorand {

DiagnosticsEndpoints::DiagnosticsEndpoints(DiagnosticsEndpointsDeps deps, DiagnosticsEndpointsOptions opts)
    : deps_(std::move(deps)),
      opts_(std::move(opts)),
      reports_(opts_.supportReports),
      serviceControl_(deps_.env.run, [&] {
        // Mock and emulation mode are demos and tests on someone's computer, whatever the
        // caller says.
        ServiceControlOptions o = opts_.serviceControl;
        o.simulated = o.simulated || opts_.emuMode || opts_.mockMode;
        return o;
      }()) {}

void DiagnosticsEndpoints::registerRoutes(Router& router) {
  // Routes that wait on a queue, a process or a command, or write to flash, run on the workers.
  constexpr auto kBlocks = Router::Blocking::Yes;
  constexpr size_t kJSON = kMaxJSONBodyBytes;
  // Routes that change something take only their methods.
  const auto post = RouteMethods::only({}, {http::verb::post});
  const auto readOrPost = RouteMethods::only({http::verb::get}, {http::verb::post});
  router.handle("/api/service/control", memberHandler(this, &DiagnosticsEndpoints::handleServiceControl), kBlocks,
                kJSON, post);
  // Its POST reads nothing, but callers (the dashboard) send a JSON body with it.
  router.handle("/api/debug/governor", memberHandler(this, &DiagnosticsEndpoints::handleDebugGovernor), kBlocks,
                kJSON, readOrPost);
  router.handle("/api/debug/health", memberHandler(this, &DiagnosticsEndpoints::handleDebugHealth), kBlocks);
  router.handle("/api/debug/config", memberHandler(this, &DiagnosticsEndpoints::handleDebugConfig));
  router.handle("/api/debug/reroute", memberHandler(this, &DiagnosticsEndpoints::handleDebugReroute), kBlocks, kJSON,
                post);
  router.handle("/api/audit", memberHandler(this, &DiagnosticsEndpoints::handleAudit));
  router.handle("/api/metrics", memberHandler(this, &DiagnosticsEndpoints::handleMetrics));
  router.handle("/api/mission/list", memberHandler(this, &DiagnosticsEndpoints::handleMissionList));
  router.handle("/api/mission/download", memberHandler(this, &DiagnosticsEndpoints::handleMissionDownload), kBlocks);
  router.handle("/api/support/report", memberHandler(this, &DiagnosticsEndpoints::handleSupportReport), kBlocks,
                kJSON, readOrPost);
}

void DiagnosticsEndpoints::handleDebugGovernor(ResponseWriter& w, const IncomingRequest& r) {
  if (deps_.governor == nullptr) return httpError(w, "no process governor", 503);
  switch (r.msg.method()) {
    case http::verb::get: {
      GovernorStatus st = deps_.governor->status();
      JSONWriter j;
      j.beginObject().field("managed", st.configured).field("restarts", st.restarts).field("running", st.running).endObject();
      return writeJSON(w, j.str());
    }
    case http::verb::post:
      if (!opts_.emuMode) return httpError(w, "fault injection is only available in emulation mode (-emu)", 403);
      if (auto res = deps_.governor->injectFailure(); !res) return httpError(w, res.error().text, 409);
      deps_.env.auditLog().log("Debug", "warning", "Fault injected into managed ingest process");
      return writeJSON(w, R"({"status":"failure injected"})");
    default:
      return httpError(w, "Method not allowed", 405);
  }
}

void DiagnosticsEndpoints::handleServiceControl(ResponseWriter& w, const IncomingRequest& r) {
  if (r.msg.method() != http::verb::post) return httpError(w, "Method not allowed", 405);
  if (refuseOversizedJSONBody(w, r)) return;
  std::string service, action;
  const std::array<JSONField, 2> fields{{{"service", &service}, {"action", &action}}};
  if (!decodeJSONBody(r.msg.body(), fields)) return httpError(w, "Invalid request body", 400);
  if (refuseLongText(w, "service", service, kMaxServiceWordBytes) ||
      refuseLongText(w, "action", action, kMaxServiceWordBytes))
    return;
  logf("[SERVICE-CONTROL] RECEIVED {} for {}", toUpper(action), service);
  deps_.env.auditLog().log("Admin", "warning", "Remote " + action + " triggered for " + service);
  w.header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.writeHeader(202);
  w.write("Command accepted. Executing in background...");
  // Only the fixed rows of the service table can run anything; the names sent are never part
  // of a command line.
  serviceControl_.schedule(service, action, deps_.stop());
}

void DiagnosticsEndpoints::handleDebugConfig(ResponseWriter& w, const IncomingRequest&) {
  JSONWriter j;
  j.beginObject()
      .field("debugMode", opts_.debugMode)
      .field("emuMode", opts_.emuMode)
      .field("mockMode", opts_.mockMode)
      .field("nodeName", deps_.name.get())
      .field("simPeers", opts_.simPeers)
      .field("udpPort", opts_.udpPort)
      .field("uiPath", opts_.uiPath)
      .endObject();
  writeJSON(w, j.str());
}

void DiagnosticsEndpoints::handleDebugHealth(ResponseWriter& w, const IncomingRequest&) {
  NodeHealth h = probeNodeHealth(deps_.env.run, opts_.batctlPath);
  JSONWriter j;
  j.beginObject()
      .field("internet_reachable", h.internetReachable)
      .field("mem_usage_mb", h.memUsageMB)
      .field("mesh_neighbors", h.meshNeighbors)
      .field("radio_spi_hang", h.radioSpiHang)
      .endObject();
  writeJSON(w, j.str());
}

void DiagnosticsEndpoints::handleDebugReroute(ResponseWriter& w, const IncomingRequest& r) {
  if (!opts_.emuMode) return httpError(w, "reroute hook is emulation-only", 403);
  if (refuseOversizedJSONBody(w, r)) return;
  std::string streamID;
  const std::array<JSONField, 1> fields{{{"streamId", &streamID}}};
  if (!decodeJSONBody(r.msg.body(), fields)) streamID.clear();
  if (streamID.empty()) return httpError(w, "streamId required", 400);
  if (refuseLongText(w, "streamId", streamID, kMaxStreamIDBytes)) return;
  if (!deps_.rerouteChan.send(streamID, deps_.stop())) return httpError(w, "agent is shutting down", 503);
  w.writeHeader(202);
}

void DiagnosticsEndpoints::handleAudit(ResponseWriter& w, const IncomingRequest&) {
  JSONWriter j;
  j.beginArray();
  for (const auto& e : deps_.env.auditLog().getEvents()) writeAuditEvent(j, e);
  j.endArray();
  writeJSON(w, j.str());
}

void DiagnosticsEndpoints::handleMetrics(ResponseWriter& w, const IncomingRequest&) {
  int64_t count = 0, tqSum = 0;
  deps_.registry.forEach([&](const Stream& s) {
    ++count;
    tqSum += s.tq;
  });
  w.header().set(http::field::content_type, "text/plain");
  w.writeHeader(200);
  w.write("velorand_streams_total " + std::to_string(count) + "\n");
  w.write("velorand_avg_tq " + std::to_string(count ? tqSum / count : 0) + "\n");
  w.write("velorand_bla_enabled 1\n");
  w.write("velorand_gw_mode 0\n");
}

void DiagnosticsEndpoints::handleMissionList(ResponseWriter& w, const IncomingRequest&) {
  w.header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.writeHeader(200);
  w.write("[]\n");
}

void DiagnosticsEndpoints::handleMissionDownload(ResponseWriter& w, const IncomingRequest&) {
  httpError(w, "Not implemented", 501);
}

void DiagnosticsEndpoints::handleSupportReport(ResponseWriter& w, const IncomingRequest& r) {
  w.header().set(http::field::content_type, "application/json");
  const auto m = r.msg.method();
  if (m == http::verb::get) {
    JSONWriter j;
    j.beginObject().key("reports").beginArray();
    for (const auto& rep : reports_.all()) writeSupportReport(j, rep);
    j.endArray().endObject();
    return writeJSON(w, j.str());
  }
  if (m != http::verb::post) return httpError(w, "Method not allowed", 405);
  if (refuseOversizedJSONBody(w, r)) return;

  auto decoded = decodeSupportReport(r.msg.body());
  if (!decoded) return httpError(w, "Invalid JSON payload", 400);
  SupportReport rep = std::move(*decoded);
  if (rep.title.empty() || rep.description.empty()) return httpError(w, "Title and Description are required", 400);
  if (rep.category.empty()) rep.category = "bug";
  if (rep.severity.empty()) rep.severity = "medium";
  const Time filed = deps_.env.clock->now();
  const int64_t ms = filed.unixSec() * 1000 + filed.nanos() / 1'000'000;
  rep.id = "SUP-" + std::to_string(ms);
  rep.createdAt = deps_.env.clock->now();
  if (!reports_.add(rep))
    return httpError(w, "Support ticket too large (limit " + std::to_string(reports_.limits().maxReportBytes) + " bytes)",
                     413);
  logf("[SUPPORT_REPORT] Ticket ID {} | Category: {} | Severity: {} | Title: {}", rep.id, rep.category, rep.severity,
       rep.title);
  JSONWriter j;
  j.beginObject().field("message", "Support ticket submitted successfully").key("report");
  writeSupportReport(j, rep);
  j.field("status", "success").field("ticketId", rep.id).endObject();
  writeJSON(w, j.str(), 201);
}

}  // namespace velorand
