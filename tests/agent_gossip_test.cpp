// The real agent with the CoT gossip bridge, in a network namespace joined by a veth pair to a
// second one that holds a gossip node: mDNS never leaves the pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "cot_gossip/cot_gossip_bridge.h"
#include "crypto/network_key.h"
#include "testing/netns_pair.h"
#include "testing/udp_listener.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

const std::string kCot = R"(<event version="2.0" uid="u-9" type="a-f-G" how="m-g"><point lat="1" lon="2"/></event>)";

// -no-mdns silences the node's own announcement only: the gossip bridge still finds its peers
// by mDNS. The peer here answers mDNS queries but never dials what it finds itself, so the
// connection can only come from the agent's discovery having found it.
TEST(AgentGossip, NoMDNSKeepsGossipPeerDiscovery) {
  if (auto why = testing::NetnsPair::unavailable()) GTEST_SKIP() << *why;
  auto pair = testing::NetnsPair::create({.tag = "vagos", .ifA = "agA", .ifB = "agB", .addrA = "10.215.0.1/24",
                                          .addrB = "10.215.0.2/24", .multicastRoute = true});
  ASSERT_TRUE(pair) << pair.error().text;
  const std::string nsA = (*pair)->a(), nsB = (*pair)->b();

  std::stop_source stop;
  Result<CotGossipNode> peer = fail("not started");
  Result<std::unique_ptr<p2p::MDNSPeerDiscovery>> responder = fail("not started");
  testing::runInNetns(nsB, [&] {
    CotBridgeStartOptions o;
    o.mdns = false;
    o.natPortMapping = false;
    o.out = [](std::string_view) {};
    peer = startCotBridge(stop.get_token(), {.name = "net", .password = "pass"}, o);
    if (!peer) return;
    p2p::P2PHost* host = peer->host.get();
    responder = p2p::MDNSPeerDiscovery::start(
        stop.get_token(), {.serviceTag = std::string(kCotMDNSServiceTag), .interval = 1s}, host->id(),
        [host] {
          std::vector<std::string> out;
          for (auto& a : host->listenAddrs()) out.push_back(a + "/p2p/" + host->id().text());
          return out;
        },
        [](const p2p::MDNSFoundPeer&) {});
  });
  ASSERT_TRUE(peer) << peer.error().text;
  ASSERT_TRUE(responder) << responder.error().text;

  std::optional<testing::UDPListener> atak;
  testing::runInNetns(nsA, [&] { atak.emplace(); });
  testing::AgentProcess agent({"-emu", "-mock", "-no-mdns", "-name", "g1", "-network-name", "net", "-network-pass",
                               "pass", "-port", "18080", "-https-port", "18443", "-udp-port", "18999", "-ui-path", ""},
                              {"VELORAND_COT_LIBP2P=1", "VELORAND_COT_LIBP2P_PORT=4243",
                               "VELORAND_COT_ATAK_ADDR=" + atak->address()},
                              {"ip", "netns", "exec", nsA});
  ASSERT_TRUE(agent.waitForLog("[CotBridge] peering CoT on " + peer->bridge->topicName(), 20s))
      << "the agent's gossip bridge never came up on the peer's topic:\n" << agent.log();
  EXPECT_TRUE(agent.waitForLog("[DISCOVERY] Internal mDNS responder DISABLED (-no-mdns)"));
  EXPECT_EQ(agent.log().find("mDNS start failed"), std::string::npos) << agent.log();
  EXPECT_EQ(agent.log().find("Registering mDNS"), std::string::npos) << agent.log();

  auto topic = peer->router->join(peer->bridge->topicName());
  ASSERT_TRUE(topic) << topic.error().text;
  ASSERT_TRUE(testing::waitUntil([&] { return !peer->router->topicPeers((*topic)->name()).empty(); }, 30s))
      << "the agent never found the peer by mDNS:\n" << agent.log();

  // And the peering carries events: what the peer publishes reaches the agent's ATAK client.
  auto key = networkKeyGCM("net", "pass");
  ASSERT_TRUE(key);
  const std::string sealed = toJSON(CotEnvelope{peer->host->id().text(), *encryptPayloadGCM(kCot, *key)});
  ASSERT_TRUE((*topic)->publish(std::span(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size())));
  EXPECT_EQ(atak->receive(10s), kCot) << agent.log();
}

}  // namespace
}  // namespace velorand
