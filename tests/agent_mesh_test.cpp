// Two agents on loopback, each beside its own stand-in media server: a stream held by one is
// learned by the other through discovery and pulled there on a route request.
#include <gtest/gtest.h>

#include "agent_process.h"
#include "testing/fake_media_server.h"

namespace velorand {
namespace {

using testing::curl;
using namespace std::chrono_literals;

struct Node {
  testing::FakeMediaServer media;
  int http = testing::freePort();
  int https = testing::freePort();
  int udp = testing::freePort(SOCK_DGRAM);
  std::unique_ptr<testing::AgentProcess> agent;

  void start(const std::string& name, int peerUDP, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-mock", "-no-mdns", "-name", name, "-port", std::to_string(http), "-https-port",
                                  std::to_string(https), "-udp-port", std::to_string(udp), "-sim-peers",
                                  std::to_string(peerUDP), "-ui-path", ""};
    args.insert(args.end(), extra.begin(), extra.end());
    agent = std::make_unique<testing::AgentProcess>(args, std::vector<std::string>{"VELORAND_MEDIA_API_URL=" + media.url()});
  }
  std::string api(const std::string& path) { return "http://127.0.0.1:" + std::to_string(http) + path; }
};

TEST(AgentMesh, StreamLearnedThroughDiscoveryIsPulledOnRequest) {
  Node a, b;
  // Only alpha's media server holds cam1, so an entry for it at bravo must have come from alpha.
  a.media.setPaths({{"cam1", true, ""}});
  a.start("alpha", b.udp);
  b.start("bravo", a.udp);

  std::string streams;
  // The last answer stays in streams after each poll, so a timeout can print what bravo did
  // report.
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        streams = curl({b.api("/api/streams")});
        // This matches raw JSON text: ID and SourceNode must be adjacent and in this order, so
        // reordering the fields fails the test as well.
        return streams.find(R"("ID":"cam1","SourceNode":"alpha")") != std::string::npos;
      },
      20s))
      << "bravo never learned alpha's stream: " << streams << "\n" << b.agent->log();
  EXPECT_NE(streams.find(R"("SourceIP":"127.0.0.1")"), std::string::npos) << streams;
  EXPECT_NE(streams.find(R"("ID":"node:alpha")"), std::string::npos) << streams;

  // The body is discarded and curl prints just the status code. A 202 doesn't show that the pull
  // was made, so that is polled for separately below.
  std::string status = curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-d", R"({"streamId":"cam1"})",
                             b.api("/api/route")});
  EXPECT_EQ(status, "202");
  auto addReached = [&] {
    for (const auto& r : b.media.requests())
      if (r.method == "POST" && r.target == "/v3/config/paths/add/cam1" &&
          r.body == R"({"source":"rtsp://127.0.0.1:8554/cam1","sourceProtocol":"tcp"})")
        return true;
    return false;
  };
  EXPECT_TRUE(testing::waitUntil(addReached, 10s)) << "bravo's media server never got the pull\n" << b.agent->log();
  EXPECT_TRUE(b.agent->waitForLog("Successfully routed and pulled stream cam1"));
  // The holder's own media server is never asked to pull its own stream.
  for (const auto& r : a.media.requests()) EXPECT_NE(r.method, "POST") << r.target;
}

}  // namespace
}  // namespace velorand
