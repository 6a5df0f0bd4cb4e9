// The agent with its cloud egress switched on, against a signalling service and viewer written
// independently in Node: the node joins the network and advertises the streams it holds.
#include <gtest/gtest.h>

#include "agent_process.h"
#include "cloud/signaling_server_test_util.h"
#include "testing/fake_media_server.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

// Gives "" when the value is not an object, the key is absent or the member is not a string, so
// callers can compare the result directly and a message of another shape simply fails to match.
std::string text(const boost::json::value& v, const char* key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

TEST(AgentCloud, EgressJoinsAndAdvertisesHeldStreams) {
  if (auto why = testing::NodeSignalingServer::unavailable()) GTEST_SKIP() << *why;
  testing::NodeSignalingServer server;
  // A fatal assertion inside start() returns only from start() itself; this wrapper ends the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(server.start());
  // The viewer uses the same network name and password that the agent gets below, and is added
  // before the agent starts.
  ASSERT_FALSE(server.addViewer("viewer-1", "ops", "secret-pw").empty());

  testing::FakeMediaServer media;
  media.setPaths({{"cam1", true, ""}});
  testing::AgentProcess agent(
      {"-mock", "-name", "gw1", "-network-name", "ops", "-network-pass", "secret-pw", "-port",
       std::to_string(testing::freePort()), "-https-port", std::to_string(testing::freePort()), "-udp-port",
       std::to_string(testing::freePort(SOCK_DGRAM)), "-ui-path", ""},
      {"VELORAND_MEDIA_API_URL=" + media.url(), "VELORAND_CLOUD_EGRESS=1", "VELORAND_FORCE_GATEWAY=1",
       "VELORAND_WS_URL=" + server.url(), "VELORAND_TUNING_READVERTISE_DEBOUNCE_MS=500"});

  EXPECT_TRUE(agent.waitForLog("[CloudEgress] backbone: network=\"ops\" ws=" + server.url() +
                               " video egress=true CoT bridge=false (advertises only while this node is the WAN gateway)"))
      << agent.log();
  bool advertised = testing::waitUntil(
      [&] {
        // Every poll rescans the whole inbox, so an earlier advertisement without cam1 does not
        // end the wait.
        for (const auto& r : server.inbox("viewer-1")) {
          const auto* payload = r.as_object().if_contains("payload");
          if (!payload || text(*payload, "type") != "advertiseStreams") continue;
          // The type matched, so the payload is known to be an object here.
          for (const auto& s : payload->as_object().at("streams").as_array())
            if (text(s, "id") == "cam1") return true;
        }
        return false;
      },
      30s);
  EXPECT_TRUE(advertised) << "viewer never saw cam1 advertised\n" << agent.log() << "\n" << server.log();
  // The password never appears in the node's log.
  EXPECT_EQ(agent.log().find("secret-pw"), std::string::npos);
}

}  // namespace
}  // namespace velorand
