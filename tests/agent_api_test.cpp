// The agent's API as a browser and the usual tools meet it: both listeners, the dashboard, the
// certificate, and the log format.
#include <regex>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "testing/udp_listener.h"

namespace velorand {
namespace {

using testing::curl;

// Gives each test an agent process of its own on freshly picked ports, with a one-line dashboard
// page whose text the tests can recognise in a response.
class AgentAPI : public ::testing::Test {
 protected:
  int http_ = testing::freePort();
  int https_ = testing::freePort();
  testing::TempDir ui_;
  std::unique_ptr<testing::AgentProcess> agent_;

  void SetUp() override {
    ui_.write("index.html", "<html>dashboard</html>");
    agent_ = std::make_unique<testing::AgentProcess>(std::vector<std::string>{
        "-emu", "-mock", "-no-mdns", "-name", "n1", "-port", std::to_string(http_), "-https-port",
        std::to_string(https_), "-ui-path", ui_.path().string(), "-udp-port", std::to_string(testing::freePort(SOCK_DGRAM))});
    // The log line speaks for the HTTPS listener alone, so the HTTP one is polled separately until
    // curl returns some text. A fatal failure here keeps the test body from running against an
    // agent that is not up.
    ASSERT_TRUE(agent_->waitForLog("[API] Starting HTTPS Server on port " + std::to_string(https_))) << agent_->log();
    ASSERT_TRUE(testing::waitUntil([&] { return curl({"http://127.0.0.1:" + std::to_string(http_) + "/"}) != ""; }))
        << "HTTP listener never answered\n" << agent_->log();
  }
  // The path must bring its own leading slash, since it is appended straight after the port.
  std::string url(bool tls, const std::string& path) {
    return (tls ? "https://127.0.0.1:" + std::to_string(https_) : "http://127.0.0.1:" + std::to_string(http_)) + path;
  }
};

TEST_F(AgentAPI, BothListenersServeTheSameRoutes) {
  for (bool tls : {false, true}) {
    // The dashboard directory holds just index.html, so this path shows that an unknown page falls
    // back to it, while an unknown path under /api/ gets a plain 404. The -k flag lets curl accept
    // the node's certificate and has no effect on plain HTTP.
    EXPECT_EQ(curl({"-k", url(tls, "/app/settings")}), "<html>dashboard</html>") << tls;
    EXPECT_EQ(curl({"-k", url(tls, "/api/nothing")}), "404 page not found\n") << tls;
    std::string head = curl({"-k", "-i", "-X", "OPTIONS", url(tls, "/whep/cam1")});
    // Searching backwards from position 0 can match only at the start, so this is a prefix test on
    // the status line that -i puts first.
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Access-Control-Allow-Origin: *"), std::string::npos);
    // Media server absent: the proxy answers 502.
    EXPECT_NE(curl({"-k", "-i", "-X", "POST", url(tls, "/whip/cam1")}).find("HTTP/1.1 502"), std::string::npos);
  }
  EXPECT_TRUE(agent_->waitForLog("[API] SECURE REQ: 127.0.0.1:" + std::to_string(https_) + " /app/settings"));
  EXPECT_TRUE(agent_->waitForLog("[API] INSECURE REQ: 127.0.0.1:" + std::to_string(http_) + " /app/settings (No redirect)"));
}

// What a page of another site can make a browser send, and what curl and scripts send.
TEST_F(AgentAPI, PagesOfOtherSitesCannotChangeTheNode) {
  const std::string own = "http://127.0.0.1:" + std::to_string(http_);
  // Returns status line, headers and body as one string, because of -i. An empty body adds no data
  // option, so the request goes out without one.
  auto send = [&](bool tls, const std::string& method, const std::string& path, const std::string& body,
                  std::vector<std::string> headers) {
    std::vector<std::string> args{"-k", "-i", "-X", method};
    for (auto& h : headers) args.insert(args.end(), {"-H", h});
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    args.push_back(url(tls, path));
    return curl(args);
  };
  const std::string evil = "Origin: http://evil.example";
  // A form or text/plain body needs no preflight: the browser sends it from any page.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "application/json"}) {
    const std::string ct = std::string("Content-Type: ") + type;
    for (bool tls : {false, true}) {
      std::string r = send(tls, "POST", "/api/info", R"({"name":"pwned"})", {ct, evil});
      EXPECT_EQ(r.rfind("HTTP/1.1 403", 0), 0u) << r;
      EXPECT_NE(r.find("Cross-site request refused: origin http://evil.example may not change this node"),
                std::string::npos)
          << r;
      r = send(tls, "POST", "/api/mesh/network", R"({"networkName":"pwned","networkPass":"pwned"})", {ct, evil});
      EXPECT_EQ(r.rfind("HTTP/1.1 403", 0), 0u) << r;
      // Browsers send the origin "null" for pages with an opaque origin, such as sandboxed frames;
      // it must not pass for a missing header.
      r = send(tls, "POST", "/api/service/control", R"({"service":"node","action":"reboot"})", {ct, "Origin: null"});
      EXPECT_EQ(r.rfind("HTTP/1.1 403", 0), 0u) << r;
      // No Origin header here: the Referer alone has to be enough to identify the foreign page.
      r = send(tls, "POST", "/api/route", R"({"streamId":"cam1"})", {ct, "Referer: http://evil.example/page"});
      EXPECT_EQ(r.rfind("HTTP/1.1 403", 0), 0u) << r;
    }
  }
  // A 403 alone would not prove that nothing happened, so the state is checked as well: the name
  // is still the n1 of the command line, neither settings file was written, and the service
  // handler logged no request.
  EXPECT_NE(curl({url(false, "/api/info")}).find(R"("name":"n1")"), std::string::npos);
  EXPECT_NE(curl({url(false, "/api/mesh/network")}).find(R"("networkName":"default")"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(agent_->dir().path() / "node_name.txt"));
  EXPECT_FALSE(std::filesystem::exists(agent_->dir().path() / "network_config.json"));
  EXPECT_EQ(agent_->log().find("[SERVICE-CONTROL] RECEIVED"), std::string::npos);
  EXPECT_TRUE(agent_->waitForLog("[API] POST \"/api/info\" refused: Cross-site request refused"));

  // An <img src> sends a GET: a route that changes state takes none.
  for (const char* path : {"/api/route", "/api/stream/control", "/api/service/control"}) {
    // Sent without an Origin, so the 405 comes from the method and not from the origin check.
    std::string r = send(false, "GET", path, "", {});
    EXPECT_EQ(r.rfind("HTTP/1.1 405", 0), 0u) << path << "\n" << r;
    EXPECT_NE(r.find("Allow: POST\r\n"), std::string::npos) << r;
  }

  // The node's own pages, on either listener, and callers that name no page are served.
  std::string preflight = send(false, "OPTIONS", "/api/info", "",
                               {"Origin: " + own, "Access-Control-Request-Method: POST",
                                "Access-Control-Request-Headers: content-type"});
  EXPECT_EQ(preflight.rfind("HTTP/1.1 200", 0), 0u) << preflight;
  // The answer names the one origin instead of "*", and Vary: Origin keeps a cache from reusing it
  // for a page of another origin.
  EXPECT_NE(preflight.find("Access-Control-Allow-Origin: " + own + "\r\n"), std::string::npos) << preflight;
  EXPECT_NE(preflight.find("Vary: Origin\r\n"), std::string::npos) << preflight;
  // The three accepted posts set n2, n3 and n4 in turn, so a response that merely repeated the
  // previous name would fail.
  std::string r = send(false, "POST", "/api/info", R"({"name":"n2"})", {"Content-Type: application/json", "Origin: " + own});
  EXPECT_NE(r.find(R"("name":"n2")"), std::string::npos) << r;
  r = send(true, "POST", "/api/info", R"({"name":"n3"})",
           {"Content-Type: text/plain", "Origin: https://localhost:" + std::to_string(https_)});
  EXPECT_NE(r.find(R"("name":"n3")"), std::string::npos) << r;
  // With neither Origin nor Referer the caller names no page, as scripts do, and is served.
  r = send(false, "POST", "/api/info", R"({"name":"n4"})", {});
  EXPECT_NE(r.find(R"("name":"n4")"), std::string::npos) << r;
  // Read-only routes still answer any page.
  r = send(false, "GET", "/api/streams", "", {evil});
  EXPECT_NE(r.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << r;
}

// The setting that lists further origins and the one that switches the check off, from the
// environment and the command line.
TEST(AgentAPISettings, AllowedOriginsAndTheSwitchReachTheCheck) {
  // One agent start: its extra flags and environment, the Origin of the request, and whether that
  // request must be served.
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> env;
    const char* origin;
    bool served;
  } cases[] = {
      {{}, {"VELORAND_ALLOW_ORIGINS=http://tablet.example:9000, https://ops.example"}, "http://tablet.example:9000", true},
      {{}, {"VELORAND_ALLOW_ORIGINS=http://tablet.example:9000"}, "http://tablet.example", false},
      {{"-allow-origins", "https://ops.example"}, {}, "https://ops.example", true},
      {{"-no-origin-check"}, {}, "http://evil.example", true},
      {{}, {"VELORAND_NO_ORIGIN_CHECK=1"}, "http://evil.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const int http = testing::freePort();
    std::vector<std::string> args{"-emu", "-mock", "-no-mdns", "-name", "n1", "-port", std::to_string(http), "-https-port",
                                  std::to_string(testing::freePort()), "-ui-path", "", "-udp-port",
                                  std::to_string(testing::freePort(SOCK_DGRAM))};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    testing::AgentProcess agent(args, c.env);
    const std::string info = "http://127.0.0.1:" + std::to_string(http) + "/api/info";
    ASSERT_TRUE(testing::waitUntil([&] { return curl({info}) != ""; })) << agent.log();
    // With the body discarded and -w printing the code, the result is just "200" or "403". The
    // data option makes curl send a POST, and text/plain is a type that a foreign page could send
    // without a preflight.
    const std::string status = curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: text/plain", "-H",
                                     std::string("Origin: ") + c.origin, "--data-binary", R"({"name":"n2"})", info});
    EXPECT_EQ(status, c.served ? "200" : "403");
  }
}

// Switched on, the agent puts itself on the local ATAK client's map (at the position and battery
// its simulated telemetry gives it), and its history has the mock mesh's originators.
TEST(AgentAtakNodes, OwnMarkerReachesTheAtakPortAndHistoryIsSampled) {
  // Bound before the agent starts, because its address goes into the agent's environment.
  testing::UDPListener atak;
  const int http = testing::freePort();
  // The angle brackets in the name are there to be escaped: the marker must carry them as
  // n&lt;1&gt; to remain valid XML.
  testing::AgentProcess agent({"-mock", "-no-mdns", "-atak-nodes", "-name", "n<1>", "-port", std::to_string(http),
                               "-https-port", std::to_string(testing::freePort()), "-ui-path", "", "-udp-port",
                               std::to_string(testing::freePort(SOCK_DGRAM))},
                              {"VELORAND_COT_ATAK_ADDR=" + atak.address()});
  ASSERT_TRUE(agent.waitForLog("[AtakNodes] mesh node markers to " + atak.address())) << agent.log();
  std::string event;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Other events may arrive first, so datagrams are read until one carries the node's own uid. A
  // receive that times out yields an empty string, which does not match, and the loop goes on
  // until the deadline.
  while (event.find("velorand.node.00:11:22:33:44:55") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    event = atak.receive(std::chrono::milliseconds(500)).value_or("");
  ASSERT_NE(event.find(R"(uid="velorand.node.00:11:22:33:44:55" type="a-f-G-E-S" how="m-g")"), std::string::npos)
      << "no marker of the node itself: " << event << "\n" << agent.log();
  EXPECT_NE(event.find(R"(<point lat="34.0522000" lon="-118.2437000")"), std::string::npos) << event;
  EXPECT_NE(event.find(R"(<contact callsign="n&lt;1&gt;"/>)"), std::string::npos) << event;
  EXPECT_NE(event.find("battery 95%</remarks>"), std::string::npos) << event;

  const std::string history = curl({"http://127.0.0.1:" + std::to_string(http) + "/api/history"});
  // The compared prefix stops before the value of agoSeconds, which varies from run to run. At 10
  // seconds apart, 360 samples span 3600 seconds, or one hour.
  EXPECT_EQ(history.rfind(R"({"intervalSeconds":10,"capacity":360,"samples":[{"agoSeconds":)", 0), 0u) << history;
  // The closing braces belong to the match: they show that these two originators are the whole
  // map.
  EXPECT_NE(history.find(R"("tq":{"mock-mac-1":250,"mock-mac-2":180}})"), std::string::npos) << history;
}

TEST_F(AgentAPI, CertificateSeenByOpenssl) {
  RunResult out;
  // Input from /dev/null makes s_client finish after the handshake instead of waiting for typed
  // data; the second openssl then prints the certificate's subject and alternative names.
  auto r = runProcess({"sh", "-c",
                       "openssl s_client -connect 127.0.0.1:" + std::to_string(https_) +
                           " -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -subject -ext subjectAltName"},
                      {.timeout = std::chrono::seconds(15)}, &out);
  // A failed run is not asserted on its own; it shows up as the texts missing from the output
  // below.
  if (r) out = *r;
  EXPECT_NE(out.output.find("subject=O = Quenlith, CN = Velorand Node"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("DNS:localhost"), std::string::npos) << out.output;
  EXPECT_TRUE(std::filesystem::exists(agent_->dir().path() / "server.key"));
}

TEST_F(AgentAPI, LogLinesCarryDateAndTime) {
  std::istringstream lines(agent_->log());
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    // regex_match has to cover the whole line, so a line without the timestamp, or with nothing
    // after it, fails.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S.*)"))) << line;
    ++seen;
  }
  // Guards against an empty log, with which the loop would pass without checking anything.
  EXPECT_GE(seen, 2);
}

}  // namespace
}  // namespace velorand
