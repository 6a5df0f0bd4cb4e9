// The JSON endpoints of a running agent as curl meets them: streams announced through the API,
// node info, the mesh network setting, the topology with this node first, a route request
// taken by the real routing worker, and service commands, which only a real node runs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "testing/netns_pair.h"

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

// A reboot request reaches the host only on a real node. The reboot run is a stand-in first on
// PATH that leaves a mark in the agent's directory. Agents outside mock mode broadcast discovery
// and probe the internet, so every agent runs in a network namespace of its own making.
TEST(AgentServiceControl, OnlyARealNodeRunsItsCommandsOnTheHost) {
  if (auto why = testing::NetnsPair::unavailable()) GTEST_SKIP() << *why;
  auto ns = testing::NetnsPair::create({.tag = "vsvc", .ifA = "sA", .ifB = "sB", .addrA = "10.216.0.1/24",
                                        .addrB = "10.216.0.2/24"});
  ASSERT_TRUE(ns) << ns.error().text;
  const std::string netns = (*ns)->a();
  testing::TempDir bin;
  bin.write("reboot", "#!/bin/sh\necho \"$0 $*\" >> ./reboot-ran\n");
  ASSERT_EQ(::chmod((bin.path() / "reboot").c_str(), 0755), 0);
  const std::string path = "PATH=" + bin.path().string() + ":" + std::getenv("PATH");
  auto nsCurl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", netns, "curl", "-s", "--max-time", "10"});
    RunResult partial;
    auto r = runProcess(args, {.timeout = std::chrono::seconds(15)}, &partial);
    return r ? r->output : partial.output;
  };

  struct Case {
    const char* node;
    std::vector<std::string> flags;
    std::vector<std::string> env;
    bool runs;
  } cases[] = {
      {"a router", {}, {}, true},
      {"mock and emulation mode", {"-emu", "-mock"}, {}, false},
      {"emulation mode", {"-emu"}, {}, false},
      {"mock mode", {"-mock"}, {}, false},
      {"a simulated mesh node", {}, {"VELORAND_SIM_TELEMETRY=" + (bin.path() / "telemetry").string()}, false},
  };
  std::vector<std::unique_ptr<testing::AgentProcess>> agents;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::vector<std::string> args{"-no-mdns", "-name", "n" + std::to_string(i), "-port", std::to_string(18080 + i),
                                  "-https-port", std::to_string(18443 + i), "-udp-port", std::to_string(19998 + i),
                                  "-ui-path", "", "-batctl", (bin.path() / "no-batctl").string(), "-arp",
                                  (bin.path() / "arp").string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::vector<std::string> env = c.env;
    env.push_back(path);
    agents.push_back(std::make_unique<testing::AgentProcess>(args, env, std::vector<std::string>{"ip", "netns", "exec", netns}));
  }
  auto api = [](size_t i, const char* p) { return "http://127.0.0.1:" + std::to_string(18080 + i) + p; };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].node);
    ASSERT_TRUE(testing::waitUntil([&] { return nsCurl({api(i, "/api/info")}) != ""; })) << agents[i]->log();
    // Answered, logged and audited the same on every node.
    const std::vector<std::string> services = cases[i].runs ? std::vector<std::string>{"node"}
                                                            : std::vector<std::string>{"node", "mediamtx", "velorand"};
    for (const auto& service : services) {
      const std::string action = service == "node" ? "reboot" : "restart";
      EXPECT_EQ(nsCurl({"-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                        R"({"service":")" + service + R"(","action":")" + action + "\"}", api(i, "/api/service/control")}),
                "202");
    }
    EXPECT_NE(nsCurl({api(i, "/api/audit")}).find("Remote reboot triggered for node"), std::string::npos);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.node);
    const auto mark = agents[i]->dir().path() / "reboot-ran";
    EXPECT_TRUE(agents[i]->waitForLog("REBOOTING NODE...")) << agents[i]->log();
    if (c.runs) {
      EXPECT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(mark); })) << "reboot never ran\n"
                                                                                          << agents[i]->log();
      continue;
    }
    for (const char* command : {"\"reboot\"", "\"/etc/init.d/mediamtx restart\"", "\"/etc/init.d/velorand restart\""})
      EXPECT_TRUE(agents[i]->waitForLog(std::string("[SERVICE-CONTROL] simulated node: ") + command +
                                        " not run on this host"))
          << agents[i]->log();
    EXPECT_FALSE(std::filesystem::exists(mark)) << "a simulated node ran reboot";
  }
}

}  // namespace
}  // namespace velorand
