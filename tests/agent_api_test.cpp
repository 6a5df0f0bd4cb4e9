// The agent's API as a browser and the usual tools meet it: both listeners, the dashboard, the
// certificate, and the log format.
#include <regex>

#include <gtest/gtest.h>

#include "agent_process.h"

namespace velorand {
namespace {

using testing::curl;

// Runs a fresh agent for each test, on ports picked at construction. agent_ is declared last and
// so destroyed first, before the directory it serves pages from.
class AgentApi : public ::testing::Test {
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
    // The HTTPS listener is awaited by its log line and the HTTP one by a real answer, so the
    // tests can send requests at once without retrying.
    ASSERT_TRUE(agent_->waitForLog("[API] Starting HTTPS Server on port " + std::to_string(https_))) << agent_->log();
    ASSERT_TRUE(testing::waitUntil([&] { return curl({"http://127.0.0.1:" + std::to_string(http_) + "/"}) != ""; }))
        << "HTTP listener never answered\n" << agent_->log();
  }
  std::string url(bool tls, const std::string& path) {
    return (tls ? "https://127.0.0.1:" + std::to_string(https_) : "http://127.0.0.1:" + std::to_string(http_)) + path;
  }
};

TEST_F(AgentApi, BothListenersServeTheSameRoutes) {
  for (bool tls : {false, true}) {
    // No such file was written to the UI directory: a path of the dashboard's own gets index.html,
    // while an unknown path under /api/ below gets a plain 404. The -k switch turns off curl's
    // certificate check and changes nothing for plain HTTP.
    EXPECT_EQ(curl({"-k", url(tls, "/app/settings")}), "<html>dashboard</html>") << tls;
    EXPECT_EQ(curl({"-k", url(tls, "/api/nothing")}), "404 page not found\n") << tls;
    std::string head = curl({"-k", "-i", "-X", "OPTIONS", url(tls, "/whep/cam1")});
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the whole answer.
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Access-Control-Allow-Origin: *"), std::string::npos);
    // Media server absent: the proxy answers 502.
    EXPECT_NE(curl({"-k", "-i", "-X", "POST", url(tls, "/whip/cam1")}).find("HTTP/1.1 502"), std::string::npos);
  }
  // Both lines carry the listener's port, which tells the two requests for the same path apart.
  EXPECT_TRUE(agent_->waitForLog("[API] SECURE REQ: 127.0.0.1:" + std::to_string(https_) + " /app/settings"));
  EXPECT_TRUE(agent_->waitForLog("[API] INSECURE REQ: 127.0.0.1:" + std::to_string(http_) + " /app/settings (No redirect)"));
}

TEST_F(AgentApi, CertificateSeenByOpenssl) {
  RunResult out;
  // Input from /dev/null makes s_client leave after the handshake instead of waiting for typing.
  auto r = runProcess({"sh", "-c",
                       "openssl s_client -connect 127.0.0.1:" + std::to_string(https_) +
                           " -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -subject -ext subjectAltName"},
                      {.timeout = std::chrono::seconds(15)}, &out);
  // On success the returned result is used; otherwise out keeps whatever the run left there, for
  // the failure text.
  if (r) out = *r;
  // The blanks around "=" come from the openssl tool's way of printing names, so the check depends
  // on that form.
  EXPECT_NE(out.output.find("subject=O = Quenlith, CN = Velorand Node"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("DNS:localhost"), std::string::npos) << out.output;
  EXPECT_TRUE(std::filesystem::exists(agent_->dir().path() / "server.key"));
}

TEST_F(AgentApi, LogLinesCarryDateAndTime) {
  std::istringstream lines(agent_->log());
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    // regex_match must cover the whole line, so an empty line or one without the stamp fails,
    // wherever in the agent it was printed.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S.*)"))) << line;
    ++seen;
  }
  // Without a minimum, an empty log would pass, as the loop would check nothing.
  EXPECT_GE(seen, 2);
}

}  // namespace
}  // namespace velorand
