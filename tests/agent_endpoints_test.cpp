// The JSON endpoints of a running agent as curl meets them: streams announced through the API,
// node info, the mesh network setting, the topology with this node first, and a route request
// taken by the real routing worker.
#include <gtest/gtest.h>

#include "agent_process.h"

namespace velorand {
namespace {

using testing::curl;

class AgentEndpoints : public ::testing::Test {
 protected:
  int http_ = testing::freePort();
  std::unique_ptr<testing::AgentProcess> agent_;

  void SetUp() override {
    agent_ = std::make_unique<testing::AgentProcess>(std::vector<std::string>{
        "-emu", "-mock", "-no-mdns", "-name", "n1", "-port", std::to_string(http_), "-https-port",
        std::to_string(testing::freePort()), "-ui-path", "", "-udp-port", std::to_string(testing::freePort(SOCK_DGRAM))});
    ASSERT_TRUE(agent_->waitForLog("[API] Starting HTTP Server on port " + std::to_string(http_))) << agent_->log();
    ASSERT_TRUE(testing::waitUntil([&] { return curl({url("/api/info")}) != ""; }))
        << "HTTP listener never answered\n" << agent_->log();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(http_) + path; }
};

TEST_F(AgentEndpoints, StreamsInfoNetworkAndTopology) {
  EXPECT_EQ(curl({"-X", "POST", "-d", R"({"id":"cam7","sourceNode":"n9","sourceMac":"02:00:00:00:00:09"})",
                  url("/api/announce")}),
            "{\"status\":\"success\"}\n");
  std::string streams = curl({url("/api/streams")});
  EXPECT_NE(streams.find(R"("ID":"cam7","SourceNode":"n9","SourceMAC":"02:00:00:00:00:09","Status":"online")"),
            std::string::npos)
      << streams;

  std::string info = curl({"-i", url("/api/info")});
  EXPECT_NE(info.find("Content-Type: application/json"), std::string::npos) << info;
  EXPECT_NE(info.find(R"("name":"n1","version":"0.1.19"})"), std::string::npos) << info;

  EXPECT_EQ(curl({url("/api/mesh/network")}),
            "{\"configured\":true,\"networkHash\":\"37a8eec1ce19687d132fe29051dca629d164e2c4958ba141d5f4133a33f0688f\","
            "\"networkName\":\"default\"}\n");

  std::string topo = curl({url("/api/topology")});
  EXPECT_EQ(topo.rfind(R"([{"MACAddress":"n1","Name":"n1","NextHop":"Direct","TQ":255)", 0), 0u) << topo;

  // The route request is answered once the routing worker took the id.
  EXPECT_EQ(curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-d", R"({"streamId":"cam7"})",
                  url("/api/route")}),
            "202");
  std::string bad = curl({"-i", "-X", "POST", "-d", "{", url("/api/announce")});
  EXPECT_NE(bad.find("HTTP/1.1 400"), std::string::npos) << bad;
  EXPECT_NE(bad.find("Invalid request body"), std::string::npos) << bad;
}

}  // namespace
}  // namespace velorand
