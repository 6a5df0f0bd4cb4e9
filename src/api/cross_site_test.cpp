// Requests that change the node, as pages of other sites can send them: whatever the body's
// content type (form and text/plain bodies need no preflight), a request naming a page that may
// not change the node is refused and leaves no trace, while the node's own pages, the access
// point's dashboard and callers that name no page are served. Also the CORS answers that go
// with it and the methods each route takes.
#include <gtest/gtest.h>

#include "api/endpoint_test_util.h"

namespace velorand {
namespace {

using testing::EndpointFixture;

IfAddress v4(const char* ip, uint32_t hostOrder) {
  return IfAddress{.v6 = false, .ip = ip, .netmask = "255.255.255.0", .ipv4 = hostOrder, .mask4 = 0xffffff00};
}

// A node in emulation and mock mode on 8080 and 8443, whose access point is 192.168.50.1, with
// a stand-in routing worker taking what the endpoints queue.
struct CrossSiteRig {
  EndpointFixture f{[](APIServerOptions& o) {
    o.emuMode = true;
    o.mockMode = true;
    o.httpsPortFlag = 8443;
    o.origins.httpPort = 8080;
    o.origins.hostNames = {"node-host"};
    o.mediaUpstream = "127.0.0.1:1";  // nothing listens there: proxied requests answer 502
  }};
  testing::RoutingStandIn routing{f};

  CrossSiteRig() {
    f.interfaces = {{.name = "lo", .index = 1, .addrs = {v4("127.0.0.1", 0x7f000001)}},
                    {.name = "br-ahwlan", .index = 2, .addrs = {v4("192.168.50.1", 0xc0a83201)}}};
  }

  RecordingWriter call(http::verb method, const std::string& target, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    RecordingWriter w;
    IncomingRequest r = makeRequest(method, target);
    r.msg.body() = body;
    for (const auto& [k, v] : headers) r.msg.set(k, v);
    f.handler(w, r);
    return w;
  }

  // Everything a request that changes the node could have changed.
  std::string state() {
    const auto net = f.server->streams().getNetwork();
    return f.server->nodeName() + "|" + net.name + "|" + net.pass + "|" + std::to_string(f.audit.getEvents().size()) +
           "|" + std::to_string(f.registry.size()) + "|" + std::to_string(routing.takenCount()) + "|" +
           f.get("/api/support/report").body();
  }
};

TEST(CrossSite, RequestsThatChangeTheNodeAreRefusedForOtherSitesPagesWhateverTheirContentType) {
  struct Route {
    http::verb method;
    const char* target;
    const char* body;
    int served;  // the status when served
  } routes[] = {
      {http::verb::post, "/api/info", R"({"name":"pwned"})", 200},
      {http::verb::post, "/api/mesh/network", R"({"networkName":"pwned","networkPass":"pwned"})", 200},
      {http::verb::put, "/api/mesh/network", R"({"networkName":"pwned","networkPass":"pwned"})", 200},
      {http::verb::post, "/api/service/control", R"({"service":"node","action":"reboot"})", 202},
      {http::verb::post, "/api/route", R"({"streamId":"cam1"})", 202},
      {http::verb::post, "/api/announce", R"({"id":"pwned"})", 200},
      {http::verb::post, "/api/stream/control", R"({"streamId":"cam1","action":"throttle"})", 503},  // no governor
      {http::verb::post, "/api/support/report", R"({"title":"t","description":"d"})", 201},
      {http::verb::post, "/api/action-camera/control", R"({"brand":"GoPro","action":"record-start"})", 200},
      {http::verb::post, "/api/debug/reroute", R"({"streamId":"cam1"})", 202},
      {http::verb::post, "/api/debug/governor", "{}", 503},  // no governor
      {http::verb::post, "/whip/cam1", "v=0", 502},           // the media server is down
      {http::verb::delete_, "/whip/cam1/session", "", 502},
  };
  const char* contentTypes[] = {"application/json", "text/plain", "application/x-www-form-urlencoded",
                                "multipart/form-data; boundary=x", nullptr};
  struct Caller {
    const char* header;
    const char* value;
    bool served;
  } callers[] = {
      {nullptr, nullptr, true},  // curl, ATAK plugins, other agents, scripts
      {"Origin", "http://127.0.0.1:8080", true},
      {"Origin", "https://localhost:8443", true},
      {"Origin", "http://node-host:8080", true},
      {"Origin", "http://192.168.50.1", true},  // the access point's dashboard
      {"Origin", "https://192.168.50.1", true},
      {"Referer", "http://192.168.50.1:8080/app/streams", true},
      {"Origin", "http://evil.example", false},
      {"Origin", "http://192.168.50.1:8081", false},
      {"Origin", "null", false},
      {"Origin", "http://127.0.0.1:8080/", false},
      {"Referer", "http://evil.example/page.html", false},
  };
  CrossSiteRig rig;
  testing::LogCapture logs;
  for (const auto& route : routes)
    for (const char* type : contentTypes)
      for (const auto& caller : callers) {
        SCOPED_TRACE(std::string(http::to_string(route.method)) + " " + route.target + ", " +
                     (type ? type : "no content type") + ", " + (caller.header ? caller.header : "no page") + " " +
                     (caller.value ? caller.value : ""));
        std::vector<std::pair<std::string, std::string>> headers;
        if (type) headers.emplace_back("Content-Type", type);
        if (caller.header) headers.emplace_back(caller.header, caller.value);
        const std::string before = rig.state();
        auto w = rig.call(route.method, route.target, route.body, headers);
        if (caller.served) {
          EXPECT_EQ(w.status(), route.served) << w.body();
          continue;
        }
        EXPECT_EQ(w.status(), 403);
        EXPECT_EQ(w.body().rfind("Cross-site request refused: ", 0), 0u) << w.body();
        EXPECT_EQ(w.headerValue("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(w.headerValue("Access-Control-Allow-Origin"), "");
        EXPECT_EQ(rig.state(), before);
      }
  // Refusals are logged, but not one line each.
  EXPECT_TRUE(logs.contains("[API] POST \"/api/info\" refused: Cross-site request refused: origin http://evil.example"));
  size_t refusedLines = 0;
  for (const auto& line : logs.lines()) refusedLines += line.find(" refused: Cross-site") != std::string::npos;
  EXPECT_EQ(refusedLines, 1u);
}

TEST(CrossSite, RoutesThatChangeTheNodeNameTheAllowedPageInCorsAnswersAndReadOnlyOnesKeepAnyPage) {
  CrossSiteRig rig;
  const std::string ap = "http://192.168.50.1";
  const std::string evil = "http://evil.example";
  struct Case {
    http::verb method;
    const char* target;
    std::string origin;
    int status;
    const char* allowOrigin;
    const char* allowMethods;
    const char* vary;
  } cases[] = {
      // A preflight of another site's page is answered, but names no page: the browser stops there.
      {http::verb::options, "/api/info", ap, 200, "http://192.168.50.1", "GET, HEAD, POST, OPTIONS", "Origin"},
      {http::verb::options, "/api/info", evil, 200, "", "GET, HEAD, POST, OPTIONS", "Origin"},
      {http::verb::options, "/api/mesh/network", ap, 200, "http://192.168.50.1", "GET, HEAD, POST, PUT, OPTIONS",
       "Origin"},
      {http::verb::options, "/api/route", "http://127.0.0.1:8080", 200, "http://127.0.0.1:8080", "POST, OPTIONS",
       "Origin"},
      {http::verb::options, "/whip/cam1", ap, 200, "http://192.168.50.1", "GET, POST, OPTIONS", "Origin"},
      {http::verb::post, "/api/info", ap, 200, "http://192.168.50.1", "GET, HEAD, POST, OPTIONS", "Origin"},
      // Reads of those routes are served to anyone, readable only by allowed pages.
      {http::verb::get, "/api/info", evil, 200, "", "GET, HEAD, POST, OPTIONS", "Origin"},
      {http::verb::get, "/api/info", "", 200, "", "GET, HEAD, POST, OPTIONS", "Origin"},
      // Routes that only read keep answering any page.
      {http::verb::get, "/api/streams", evil, 200, "*", "GET, POST, OPTIONS", ""},
      {http::verb::options, "/api/streams", evil, 200, "*", "GET, POST, OPTIONS", ""},
      {http::verb::get, "/api/audit", evil, 200, "*", "GET, POST, OPTIONS", ""},
      {http::verb::options, "/whep/cam1", evil, 200, "*", "GET, POST, OPTIONS", ""},
      {http::verb::options, "/nowhere", evil, 200, "*", "GET, POST, OPTIONS", ""},
      // A method a route does not take is refused before anything else, from any page.
      {http::verb::get, "/api/route", evil, 405, "", "POST, OPTIONS", "Origin"},
      {http::verb::get, "/api/stream/control", "", 405, "", "POST, OPTIONS", "Origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target + " from " + c.origin);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    const size_t taken = rig.routing.takenCount();
    auto w = rig.call(c.method, c.target, "", headers);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(w.headerValue("Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(w.headerValue("Access-Control-Allow-Methods"), c.allowMethods);
    EXPECT_EQ(w.headerValue("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(w.headerValue("Vary"), c.vary);
    if (c.status == 405) {
      EXPECT_EQ(w.headerValue("Allow"), "POST");
      EXPECT_EQ(rig.routing.takenCount(), taken) << "a refused method queued a route request";
    }
  }
}

TEST(CrossSite, TheCheckCanBeSwitchedOffForDeploymentsThatNeedAnyPage) {
  EndpointFixture f([](APIServerOptions& o) { o.origins.enforce = false; });
  RecordingWriter w;
  IncomingRequest r = makeRequest(http::verb::post, "/api/info");
  r.msg.set("Origin", "http://evil.example");
  r.msg.set("Content-Type", "text/plain");
  r.msg.body() = R"({"name":"renamed"})";
  f.handler(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(f.server->nodeName(), "renamed");
  EXPECT_EQ(w.headerValue("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.headerValue("Vary"), "");
  // Methods stay what the routes take.
  EXPECT_EQ(f.get("/api/route").status(), 405);
}

}  // namespace
}  // namespace velorand
