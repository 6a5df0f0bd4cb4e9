#include "api/diagnostics_endpoints.h"

#include <gtest/gtest.h>

#include "api/endpoint_test_util.h"
#include "api/node_health.h"
#include "api/request_body.h"
#include "base/strings.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;
using testing::EndpointFixture;

TEST(DiagnosticsEndpoints, GovernorStatusAndFaultInjection) {
  EndpointFixture none;
  for (auto m : {http::verb::get, http::verb::post}) {
    auto w = none.call(m, "/api/debug/governor");
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), "no process governor\n");
  }
  auto put = none.call(http::verb::put, "/api/debug/governor");
  EXPECT_EQ(put.status(), 405);
  EXPECT_EQ(put.headerValue("Allow"), "GET, HEAD, POST");

  std::stop_source st;
  ProcessGovernor governor(st.get_token());
  EndpointFixture prod(nullptr, MeshWatcherOptions{.mock = true}, &governor);
  EXPECT_EQ(prod.get("/api/debug/governor").body(), "{\"managed\":false,\"restarts\":0,\"running\":false}\n");
  auto refused = prod.post("/api/debug/governor", "");
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(), "fault injection is only available in emulation mode (-emu)\n");
  EXPECT_EQ(prod.call(http::verb::delete_, "/api/debug/governor").status(), 405);

  EndpointFixture emu([](APIServerOptions& o) { o.emuMode = true; }, MeshWatcherOptions{.mock = true}, &governor);
  auto idle = emu.post("/api/debug/governor", "");
  EXPECT_EQ(idle.status(), 409);
  EXPECT_EQ(idle.body(), "no managed process running\n");
  EXPECT_TRUE(emu.audit.getEvents().empty());

  governor.startIngest("sleep 30");
  // The governor reports running a moment before its child exists: retry until there is one.
  RecordingWriter injected;
  ASSERT_TRUE(testing::waitUntil([&] {
    injected = emu.post("/api/debug/governor", "");
    return injected.status() != 409;
  })) << "ingest process never started";
  EXPECT_EQ(injected.status(), 200);
  EXPECT_EQ(injected.body(), "{\"status\":\"failure injected\"}\n");
  auto events = emu.audit.getEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].service, "Debug");
  EXPECT_EQ(events[0].level, "warning");
  EXPECT_EQ(events[0].message, "Fault injected into managed ingest process");
  EXPECT_NE(emu.get("/api/debug/governor").body().find("\"managed\":true"), std::string::npos);
}

TEST(DiagnosticsEndpoints, ServiceControlRunsOnlyTheFixedCommands) {
  EndpointFixture f;
  testing::LogCapture logs;
  EXPECT_EQ(f.get("/api/service/control").status(), 405);
  auto bad = f.post("/api/service/control", "{");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body(), "Invalid request body\n");

  // Rows with an empty argv are refused without the caller being told. Service names match
  // exactly, so "Node" and "mediamtx; reboot" run nothing. For node the action decides: reboot
  // runs, shutdown does not. For mediamtx and velorand the action is not looked at, and both
  // "anything" and "" lead to a restart.
  struct Case {
    const char* service;
    const char* action;
    std::vector<std::string> argv;  // empty: nothing runs
  } cases[] = {
      {"node", "shutdown", {}},
      {"Node", "reboot", {}},
      {"ssh", "restart", {}},
      {"mediamtx; reboot", "restart", {}},
      {"../velorand", "restart", {}},
      {"node", "reboot", {"reboot"}},
      {"mediamtx", "anything", {"/etc/init.d/mediamtx", "restart"}},
      {"velorand", "", {"/etc/init.d/velorand", "restart"}},
  };
  for (const auto& c : cases) {
    // Taken before the request, because the command may run at any moment after it.
    const size_t before = f.ranCommands().size();
    // The words are pasted into the JSON without escaping, so a row must not contain quotes or
    // backslashes.
    auto w = f.post("/api/service/control",
                    std::string(R"({"service":")") + c.service + R"(","action":")" + c.action + "\"}");
    // Refused rows get the same 202, body and audit entry as accepted ones; only the recorded
    // commands tell them apart.
    EXPECT_EQ(w.status(), 202) << c.service;
    EXPECT_EQ(w.body(), "Command accepted. Executing in background...");
    EXPECT_EQ(w.headerValue("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(f.audit.getEvents().back().message, std::string("Remote ") + c.action + " triggered for " + c.service);
    if (c.argv.empty()) continue;
    // Waiting here before the next row keeps the commands in table order, which the indexed checks
    // after the loop need. The fixture sets the delay to 1 ms, so the wait is short.
    ASSERT_TRUE(testing::waitUntil([&] { return f.ranCommands().size() == before + 1; }))
        << "command for " << c.service << " never ran";
  }
  // Only the matching rows ran, in order (the refused ones were checked before each of these).
  auto ran = f.ranCommands();
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], (std::vector<std::string>{"reboot"}));
  EXPECT_EQ(ran[1], (std::vector<std::string>{"/etc/init.d/mediamtx", "restart"}));
  EXPECT_EQ(ran[2], (std::vector<std::string>{"/etc/init.d/velorand", "restart"}));
  // The action is upper-cased in this log line: "reboot" was sent and "REBOOT" is expected.
  EXPECT_TRUE(logs.contains("[SERVICE-CONTROL] RECEIVED REBOOT for node"));
  EXPECT_TRUE(logs.contains("REBOOTING NODE..."));
  EXPECT_TRUE(logs.contains("Restarting MediaMTX..."));
  EXPECT_TRUE(logs.contains("Restarting Velorand Agent..."));
}

TEST(DiagnosticsEndpoints, ServiceControlRunsNothingOnTheHostOfASimulatedNode) {
  struct Case {
    const char* mode;
    std::function<void(APIServerOptions&)> tweak;
  } cases[] = {
      {"emulation mode", [](APIServerOptions& o) { o.emuMode = true; }},
      {"mock mode", [](APIServerOptions& o) { o.mockMode = true; }},
      {"a simulated mesh", [](APIServerOptions& o) { o.diagnostics.serviceControl.simulated = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EndpointFixture f(c.tweak);
    testing::LogCapture logs;
    for (const char* service : {"node", "mediamtx", "velorand"}) {
      const std::string action = std::string(service) == "node" ? "reboot" : "restart";
      auto w = f.post("/api/service/control", std::string(R"({"service":")") + service + R"(","action":")" + action + "\"}");
      // Answered, logged and audited as on a router.
      EXPECT_EQ(w.status(), 202);
      EXPECT_EQ(w.body(), "Command accepted. Executing in background...");
      EXPECT_EQ(f.audit.getEvents().back().message, "Remote " + action + " triggered for " + service);
      EXPECT_TRUE(logs.contains("[SERVICE-CONTROL] RECEIVED " + toUpper(action) + " for " + service));
    }
    // Each command came due, was logged as on a router, and went to the stand-in.
    EXPECT_TRUE(testing::waitUntil([&] {
      return logs.contains("\"reboot\" not run on this host") &&
             logs.contains("\"/etc/init.d/mediamtx restart\" not run on this host") &&
             logs.contains("\"/etc/init.d/velorand restart\" not run on this host");
    })) << "a command never came due";
    EXPECT_TRUE(logs.contains("REBOOTING NODE..."));
    EXPECT_TRUE(logs.contains("Restarting MediaMTX..."));
    EXPECT_TRUE(f.ranCommands().empty());
  }
}

TEST(DiagnosticsEndpoints, ServiceCommandsWaitTheirDelayAndAreBounded) {
  auto f = std::make_unique<EndpointFixture>([](APIServerOptions& o) {
    o.diagnostics.serviceControl.delay = std::chrono::hours(1);
    o.diagnostics.serviceControl.maxPending = 2;
  });
  testing::LogCapture logs;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(f->post("/api/service/control", R"({"service":"velorand","action":"restart"})").status(), 202);
  EXPECT_TRUE(logs.contains("[SERVICE-CONTROL] 2 command(s) already pending, dropping restart for velorand"));
  // Stopping the agent ends the waits without running anything.
  f->stop.request_stop();
  auto* raw = f.get();
  f->server.reset();
  EXPECT_TRUE(raw->ranCommands().empty());
}

TEST(DiagnosticsEndpoints, ConfigReportsTheStartupSettings) {
  EndpointFixture f([](APIServerOptions& o) {
    o.diagnostics.debugMode = true;
    o.mockMode = true;
    o.diagnostics.simPeers = "9001,9002";
    o.diagnostics.udpPort = 9999;
    o.uiPath = "/srv/ui";
  });
  EXPECT_EQ(f.get("/api/debug/config").body(),
            "{\"debugMode\":true,\"emuMode\":false,\"mockMode\":true,\"nodeName\":\"n1\",\"simPeers\":\"9001,9002\","
            "\"udpPort\":9999,\"uiPath\":\"/srv/ui\"}\n");
}

TEST(DiagnosticsEndpoints, HealthProbes) {
  const std::string table =
      "[B.A.T.M.A.N. adv 2023.1, MainIF/MAC: wlan0/02:00:00:00:00:01 (bat0/02:00:00:00:00:02 BATMAN_IV)]\n"
      "   Originator        last-seen (#/255) Nexthop           [outgoingIF]\n"
      " * 02:00:00:00:00:03    0.120s   (255) 02:00:00:00:00:03 [mesh0_wlan0]\n"
      " * 02:00:00:00:00:04    0.220s   (200) 02:00:00:00:00:03 [mesh0]\n"
      "short line\n";
  EXPECT_EQ(countMeshNeighbors(table), 3);  // the banner line has four fields and no "Originator"
  EXPECT_EQ(countMeshNeighbors(""), 0);
  EXPECT_EQ(countMeshNeighbors("x_wlan0\n\n"), 1);

  struct Case {
    bool pingOK;
    std::optional<std::string> batctl;
    std::optional<std::string> dmesg;
    std::string want;
  } cases[] = {
      {true, table, "[ 1.0] spi0: SPI transfer timed out\n", "\"internet_reachable\":true,"},
      {false, std::nullopt, std::nullopt, "\"internet_reachable\":false,"},
  };
  for (const auto& c : cases) {
    EndpointFixture f([](APIServerOptions& o) { o.diagnostics.batctlPath = "/opt/batctl"; });
    f.answer = [&](const std::vector<std::string>& argv) -> Result<RunResult> {
      if (argv[0] == "ping" && c.pingOK) return RunResult{.output = "", .exitCode = 0};
      if (argv[0] == "/opt/batctl" && c.batctl) return RunResult{.output = *c.batctl, .exitCode = 0};
      if (argv[0] == "dmesg" && c.dmesg) return RunResult{.output = *c.dmesg, .exitCode = 0};
      return fail("exit status 1");
    };
    auto w = f.get("/api/debug/health");
    EXPECT_EQ(w.status(), 200);
    const std::string& b = w.body();
    EXPECT_EQ(b.rfind("{" + c.want + "\"mem_usage_mb\":", 0), 0u) << b;
    if (c.batctl)
      EXPECT_NE(b.find("\"mesh_neighbors\":3,\"radio_spi_hang\":true}\n"), std::string::npos) << b;
    else
      EXPECT_NE(b.find("\"mesh_neighbors\":0,\"radio_spi_hang\":false}\n"), std::string::npos) << b;
    auto ran = f.ranCommands();
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[0], (std::vector<std::string>{"ping", "-c", "1", "-W", "2", "8.8.8.8"}));
    EXPECT_EQ(ran[1], (std::vector<std::string>{"/opt/batctl", "o"}));
    EXPECT_EQ(ran[2], (std::vector<std::string>{"dmesg"}));
  }
  // The heap figure follows real allocations (the sanitizers' allocators report none).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const uint64_t before = heapInUseBytes();
  auto block = std::make_unique<char[]>(8 << 20);
  block[0] = 1;
  // Clang may drop an allocation nothing reads; the barrier makes it one that is seen.
  asm volatile("" : : "r"(block.get()) : "memory");
  EXPECT_GE(heapInUseBytes(), before + (8 << 20));
#endif
}

TEST(DiagnosticsEndpoints, RerouteHookIsEmulationOnly) {
  EndpointFixture prod;
  // The body is valid, so the 403 can only come from the mode.
  auto refused = prod.post("/api/debug/reroute", R"({"streamId":"cam1"})");
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(), "reroute hook is emulation-only\n");

  EndpointFixture emu([](APIServerOptions& o) { o.emuMode = true; });
  // Empty input, a missing key, an empty id and a number in place of a string all get the same
  // 400.
  for (const char* body : {"", "{}", R"({"streamId":""})", R"({"streamId":3})"}) {
    auto w = emu.post("/api/debug/reroute", body);
    EXPECT_EQ(w.status(), 400) << body;
    EXPECT_EQ(w.body(), "streamId required\n");
  }
  // The handler may wait on the queue, so a receiver is started before the valid request. The
  // thread is declared after the fixture and therefore joins before the channel it reads from is
  // destroyed.
  std::jthread worker([&](std::stop_token t) {
    auto id = emu.reroute.recv(t);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "cam1");
  });
  // The key is matched without regard to case.
  auto w = emu.post("/api/debug/reroute", R"({"STREAMID":"cam1"})");
  EXPECT_EQ(w.status(), 202);
  EXPECT_EQ(w.body(), "");
}

TEST(DiagnosticsEndpoints, AuditMetricsAndMissionStubs) {
  EndpointFixture f;
  EXPECT_EQ(f.get("/api/audit").body(), "[]\n");
  f.audit.log("Admin", "info", "hello <x>");
  auto audit = f.get("/api/audit");
  EXPECT_EQ(audit.headerValue("Content-Type"), "application/json");
  EXPECT_NE(audit.body().find("hello \\u003cx\\u003e"), std::string::npos) << audit.body();

  // With no streams the average is 0 rather than a division by zero.
  auto empty = f.get("/api/metrics");
  EXPECT_EQ(empty.body(), "velorand_streams_total 0\nvelorand_avg_tq 0\nvelorand_bla_enabled 1\nvelorand_gw_mode 0\n");
  EXPECT_EQ(empty.headerValue("Content-Type"), "text/plain");
  Stream a{.id = "a", .sourceNode = "n2", .tq = 200};
  Stream b{.id = "b", .sourceNode = "n3", .tq = 101};
  f.registry.addOrUpdate(a);
  f.registry.addOrUpdate(b);
  f.clock.advance(1h);  // stale streams still count
  // The qualities 200 and 101 average 150.5, and the fraction is dropped to give 150.
  EXPECT_EQ(f.get("/api/metrics").body(),
            "velorand_streams_total 2\nvelorand_avg_tq 150\nvelorand_bla_enabled 1\nvelorand_gw_mode 0\n");

  // The list goes out as plain text, unlike the audit log's JSON type; it is also what
  // sniffContentType returns for such a body.
  auto list = f.get("/api/mission/list");
  EXPECT_EQ(list.body(), "[]\n");
  EXPECT_EQ(list.headerValue("Content-Type"), "text/plain; charset=utf-8");
  // A path climbing out of its directory gets the fixed 501 text and no file content.
  auto dl = f.get("/api/mission/download?file=../../etc/passwd");
  EXPECT_EQ(dl.status(), 501);
  EXPECT_EQ(dl.body(), "Not implemented\n");
}

TEST(SupportReports, FilingAndListing) {
  EndpointFixture f;
  testing::LogCapture logs;
  EXPECT_EQ(f.get("/api/support/report").body(), "{\"reports\":[]}\n");
  EXPECT_EQ(f.call(http::verb::put, "/api/support/report", "{}").status(), 405);

  // Wrong types are reported as invalid JSON, even for id and createdAt, whose values the server
  // replaces anyway. A well-formed body that lacks a title or description gets the other message.
  struct Bad {
    const char* body;
    const char* text;
  } bad[] = {
      {"nope", "Invalid JSON payload"},
      {R"({"title":"t","description":"d","diagnostics":"text"})", "Invalid JSON payload"},
      {R"({"title":"t","description":"d","createdAt":"yesterday"})", "Invalid JSON payload"},
      {R"({"title":"t","description":"d","id":7})", "Invalid JSON payload"},
      {R"({"title":"only a title"})", "Title and Description are required"},
      {R"({"description":"only a description"})", "Title and Description are required"},
  };
  for (const auto& c : bad) {
    auto w = f.post("/api/support/report", c.body);
    EXPECT_EQ(w.status(), 400) << c.body;
    EXPECT_EQ(w.body(), std::string(c.text) + "\n") << c.body;
    EXPECT_EQ(w.headerValue("Content-Type"), "text/plain; charset=utf-8");
  }

  // Category and severity are left out to show their defaults, bug and medium. The empty
  // diagnostics object and the absent contact address do not appear in the stored ticket.
  auto minimal = f.post("/api/support/report", R"({"title":"Video freezes","description":"after 5 min","diagnostics":{}})");
  EXPECT_EQ(minimal.status(), 201);
  EXPECT_EQ(minimal.headerValue("Content-Type"), "application/json");
  // The id is the clock in milliseconds: 1700000000000 is 2023-11-14T22:13:20Z, the same instant
  // as createdAt.
  const std::string ticket =
      R"({"id":"SUP-1700000000000","category":"bug","severity":"medium","title":"Video freezes",)"
      R"("description":"after 5 min","createdAt":"2023-11-14T22:13:20Z"})";
  EXPECT_EQ(minimal.body(), R"({"message":"Support ticket submitted successfully","report":)" + ticket +
                                R"(,"status":"success","ticketId":"SUP-1700000000000"})" "\n");
  EXPECT_TRUE(logs.contains(
      "[SUPPORT_REPORT] Ticket ID SUP-1700000000000 | Category: bug | Severity: medium | Title: Video freezes"));

  f.clock.advance(1500ms);
  // The client's id and date are overwritten, and "Category" is accepted in any case. In
  // diagnostics the keys come back sorted, the later of the two z values wins, and 1e21 is written
  // as 1e+21. The clock moved 1500 ms, hence the id ending in 1500 and the time 21.5 seconds.
  auto full = f.post("/api/support/report",
                     R"({"id":"mine","createdAt":"2001-01-01T00:00:00Z","Category":"network","severity":"high",)"
                     R"("title":"t","description":"d","contactEmail":"a@b.c",)"
                     R"("diagnostics":{"z":1.0,"a":{"y":[1e21,"<s>",null],"b":true},"z":2}})");
  EXPECT_EQ(full.status(), 201);
  const std::string second =
      R"({"id":"SUP-1700000001500","category":"network","severity":"high","title":"t","description":"d",)"
      R"("contactEmail":"a@b.c","diagnostics":{"a":{"b":true,"y":[1e+21,"\u003cs\u003e",null]},"z":2},)"
      R"("createdAt":"2023-11-14T22:13:21.5Z"})";
  EXPECT_NE(full.body().find(second), std::string::npos) << full.body();
  // Tickets are listed oldest first.
  EXPECT_EQ(f.get("/api/support/report").body(), "{\"reports\":[" + ticket + "," + second + "]}\n");
}

TEST(SupportReports, StoreIsBounded) {
  EndpointFixture f([](APIServerOptions& o) {
    o.diagnostics.supportReports.maxReports = 2;
    o.diagnostics.supportReports.maxReportBytes = 1024;
  });
  for (const char* title : {"one", "two", "three"}) {
    EXPECT_EQ(f.post("/api/support/report", std::string(R"({"title":")") + title + R"(","description":"d"})").status(), 201);
    f.clock.advance(1ms);
  }
  auto huge = f.post("/api/support/report", R"({"title":"big","description":")" + std::string(2000, 'x') + "\"}");
  EXPECT_EQ(huge.status(), 413);
  EXPECT_EQ(huge.body(), "Support ticket too large (limit 1024 bytes)\n");
  auto list = f.get("/api/support/report").body();
  EXPECT_EQ(list.find("\"one\""), std::string::npos) << list;
  EXPECT_NE(list.find("\"two\""), std::string::npos) << list;
  EXPECT_NE(list.find("\"three\""), std::string::npos) << list;
  EXPECT_EQ(list.find("\"big\""), std::string::npos);

  // The byte budget evicts the oldest as well.
  SupportReportStore store(SupportReportLimits{.maxReports = 100, .maxTotalBytes = 400, .maxReportBytes = 300});
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(store.add(SupportReport{.id = std::to_string(i), .description = std::string(100, 'd')}));
  auto kept = store.all();
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), 5u);
  EXPECT_EQ(kept.back().id, "4");
}

// The group on a router of its own, with only what it is handed: its routes, which of them run
// on the workers, and the node name it reports.
TEST(DiagnosticsEndpoints, RegistersItsRoutesAloneOnARouter) {
  testing::TempDir dir;
  FakeClock clock;
  StreamRegistry registry{clock};
  Channel<std::string> reroute;
  AuditBuffer audit{clock};
  Env env = testing::envWithClock(clock);
  env.audit = &audit;
  env.run = [](const std::vector<std::string>&, const RunOptions&, RunResult*) -> Result<RunResult> {
    return fail("exit status 1");
  };
  NodeName name("n1", dir.path() / "node_name.txt", dir.path() / "velorand_name");
  std::stop_source stop;
  DiagnosticsEndpoints endpoints(
      DiagnosticsEndpointsDeps{.registry = registry,
                               .governor = nullptr,
                               .rerouteChan = reroute,
                               .name = name,
                               .env = env,
                               .stop = [&] { return stop.get_token(); }},
      DiagnosticsEndpointsOptions{.serviceControl = {.delay = std::chrono::milliseconds(1)}});
  Router router;
  endpoints.registerRoutes(router);
  // A GET of a route that takes only POST is refused at once.
  testing::expectBlocking(router, {{"/api/service/control", false, true},
                                   {"/api/debug/governor", true, true},
                                   {"/api/debug/health", true, true},
                                   {"/api/debug/config", false, false},
                                   {"/api/debug/reroute", false, true},
                                   {"/api/audit", false, false},
                                   {"/api/metrics", false, false},
                                   {"/api/mission/list", false, false},
                                   {"/api/mission/download", true, true},
                                   {"/api/support/report", true, true}});
  // Every route a caller posts to takes a JSON body, read or not: the dashboard sends one.
  for (const char* path : {"/api/service/control", "/api/debug/governor", "/api/debug/reroute", "/api/support/report"})
    EXPECT_EQ(router.bodyLimit(makeRequest(http::verb::post, path)), kMaxJSONBodyBytes) << path;

  name.set("n2");
  RecordingWriter config;
  router.serve(config, makeRequest(http::verb::get, "/api/debug/config"));
  EXPECT_EQ(config.body(),
            "{\"debugMode\":false,\"emuMode\":false,\"mockMode\":false,\"nodeName\":\"n2\",\"simPeers\":\"\","
            "\"udpPort\":9998,\"uiPath\":\"\"}\n");
  RecordingWriter none;
  router.serve(none, makeRequest(http::verb::get, "/api/streams"));
  EXPECT_EQ(none.status(), 404) << "another group's route";
  stop.request_stop();
}

}  // namespace
}  // namespace velorand
