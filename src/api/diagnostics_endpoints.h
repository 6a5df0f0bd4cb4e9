// Endpoints for operators and support: the ingest process with its fault-injection hook,
// remote restarts, the effective configuration, a health probe, the emulation reroute hook, the
// audit log, metrics, support tickets and the mission endpoints (which offer no files).
// Handlers run on the API's listener threads and workers at once; the support tickets and the
// pending service commands are guarded by their own owners.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "api/http_response.h"
#include "api/node_name.h"
#include "api/router.h"
#include "api/service_control.h"
#include "api/support_reports.h"
#include "base/audit.h"
#include "base/channel.h"
#include "base/env.h"
#include "media/process_governor.h"
#include "registry/stream_registry.h"

namespace velorand {

// The service and action of a service control request: words of a fixed table, never longer.
inline constexpr size_t kMaxServiceWordBytes = 64;

// Start-up switches and settings that the endpoints report or obey.
struct DiagnosticsEndpointsOptions {
  bool emuMode = false;  // fault injection and the reroute hook answer only then
  bool mockMode = false;
  bool debugMode = false;
  int64_t udpPort = 9998;
  std::string simPeers;
  std::string uiPath;
  std::string batctlPath = "batctl";
  ServiceControlOptions serviceControl;
  SupportReportLimits supportReports;
};

// What the endpoints read and steer; all of it outlives them.
struct DiagnosticsEndpointsDeps {
  const StreamRegistry& registry;
  ProcessGovernor* governor;  // may be absent
  Channel<std::string>& rerouteChan;  // reroute requests for the routing worker
  const NodeName& name;
  const Env& env;  // clock, audit log, and the commands of health probes and service control
  // The stop signal that ends a wait on the reroute queue and pending service commands, read
  // when the wait begins.
  std::function<std::stop_token()> stop;
};

class DiagnosticsEndpoints {
 public:
  DiagnosticsEndpoints(DiagnosticsEndpointsDeps deps, DiagnosticsEndpointsOptions opts);
  DiagnosticsEndpoints(const DiagnosticsEndpoints&) = delete;
  DiagnosticsEndpoints& operator=(const DiagnosticsEndpoints&) = delete;

  // Adds this group's routes; the router must not outlive the endpoints.
  void registerRoutes(Router& router);

 private:
  void handleServiceControl(ResponseWriter& w, const IncomingRequest& r);
  void handleDebugGovernor(ResponseWriter& w, const IncomingRequest& r);
  void handleDebugHealth(ResponseWriter& w, const IncomingRequest& r);
  void handleDebugConfig(ResponseWriter& w, const IncomingRequest& r);
  void handleDebugReroute(ResponseWriter& w, const IncomingRequest& r);
  void handleAudit(ResponseWriter& w, const IncomingRequest& r);
  void handleMetrics(ResponseWriter& w, const IncomingRequest& r);
  void handleMissionList(ResponseWriter& w, const IncomingRequest& r);
  void handleMissionDownload(ResponseWriter& w, const IncomingRequest& r);
  void handleSupportReport(ResponseWriter& w, const IncomingRequest& r);

  DiagnosticsEndpointsDeps deps_;
  const DiagnosticsEndpointsOptions opts_;
  SupportReportStore reports_;
  ServiceControl serviceControl_;  // last: its pending commands end before the rest goes
};

}  // namespace velorand
