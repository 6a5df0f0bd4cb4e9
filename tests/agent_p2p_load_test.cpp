// The real agent's gossip bridge under hostile libp2p peers, as the routers run it: in a network
// namespace of its own under the 32-bit address-space limit (2 GiB). A js-libp2p publisher in
// a second namespace sends sealed CoT events all along; halfway through, peers from other
// addresses of that namespace attack the agent's host together:
//   - one opens 1000 streams and never negotiates them, again whenever they are cut off;
//   - 12 open 60 ping streams each and then send nothing;
//   - 200 identities dial from five addresses and hold whatever they get;
//   - one floods PRUNEs for random topics;
//   - one joins the mesh and then stops reading what the agent sends it.
// The publisher's events must keep reaching the ATAK sink; the agent's threads and address
// space must stay bounded, and its threads come back down when the attackers leave.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "cot_gossip/cot_gossip_bridge.h"
#include "cot_gossip/js_gossip_peer_test_util.h"
#include "crypto/network_key.h"
#include "p2p/gossipsub_rpc.h"
#include "p2p/raw_remote_test_util.h"
#include "testing/netns_pair.h"
#include "testing/udp_listener.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using p2p::Ed25519Identity;
using p2p::PeerID;
using p2p::RawRemote;

constexpr const char* kAgentIP = "10.216.0.1";
constexpr uint16_t kGossipPort = 4243;

double nowMs() { return std::chrono::duration<double, std::milli>(SteadyClock::now().time_since_epoch()).count(); }

// A field of /proc/<pid>/status in KiB ("VmSize", "VmRSS"), 0 when unreadable.
size_t statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::strtoul(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One CoT event per index, padded so that what the agent forwards fills a stalled peer's
// window within the run.
std::string cotEvent(int i) {
  return R"(<event version="2.0" uid="load-)" + std::to_string(i) +
         R"(" type="a-f-G" how="m-g"><point lat="1" lon="2"/><detail><remarks>)" + std::string(1500, 'r') +
         "</remarks></detail></event>";
}

int indexOf(const std::string& cot) {
  auto at = cot.find("uid=\"load-");
  return at == std::string::npos ? -1 : std::atoi(cot.c_str() + at + 10);
}

p2p::Bytes rpcBytes(const p2p::GossipRPC& rpc) {
  p2p::Bytes out;
  auto body = p2p::encodeGossipRPC(rpc);
  p2p::appendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The attackers, each on its own thread of the namespace it was started in, until `until`.
class Attack {
 public:
  Attack(PeerID agent, std::string topic, SteadyClock::time_point until)
      : agent_(std::move(agent)), topic_(std::move(topic)), until_(until) {}

  Result<std::unique_ptr<RawRemote>> dial(const std::string& from, const Ed25519Identity& id, bool reader = true) {
    return RawRemote::dial(kGossipPort, agent_, id, true, kAgentIP, from, reader);
  }
  bool over() const { return SteadyClock::now() >= until_; }
  void pause(std::stop_token st, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, st, d, [] { return false; });
  }

  // 1000 streams that never negotiate; opened again once the agent has cut them off.
  void unnegotiatedStreams(std::stop_token st) {
    auto id = *Ed25519Identity::generate();
    while (!over() && !st.stop_requested()) {
      auto r = dial("10.216.0.3", id);
      if (!r) {
        pause(st, 500ms);
        continue;
      }
      std::vector<std::shared_ptr<p2p::YamuxStream>> held;
      for (int i = 0; i < 1000; ++i)
        if (auto s = (*r)->mux->openStream()) held.push_back(*s);
      opened += held.size();
      pause(st, 11s);
    }
  }

  // 12 identities, 60 negotiated ping streams each, then silence.
  void idlePings(std::stop_token st) {
    std::vector<std::unique_ptr<RawRemote>> conns;
    std::vector<std::shared_ptr<p2p::YamuxStream>> held;
    for (int i = 0; i < 12 && !over(); ++i) {
      auto r = dial("10.216.0.3", *Ed25519Identity::generate());
      if (!r) continue;
      for (int j = 0; j < 60; ++j) {
        auto s = (*r)->mux->openStream();
        if (!s) break;
        // Only the first is negotiated before the next opens: the rest go out lazily.
        if (j == 0 && !p2p::multistreamSelect(**s, {std::string(p2p::kPingProtocol)})) break;
        if (j > 0) {
          auto hello = p2p::encodeMultistreamLine(p2p::kMultistreamHeader);
          auto ping = p2p::encodeMultistreamLine(p2p::kPingProtocol);
          hello.insert(hello.end(), ping.begin(), ping.end());
          (void)(*s)->writeAll(hello);
        }
        held.push_back(*s);
      }
      conns.push_back(std::move(*r));
    }
    while (!over() && !st.stop_requested()) pause(st, 200ms);
  }

  // 200 identities from five addresses, dialled over and over; what gets through is held.
  void manyIdentities(std::stop_token st) {
    std::vector<Ed25519Identity> ids;
    for (int i = 0; i < 200; ++i) ids.push_back(*Ed25519Identity::generate());
    std::vector<std::unique_ptr<RawRemote>> held;
    for (size_t turn = 0; turn < 20000 && !over() && !st.stop_requested(); ++turn) {
      std::erase_if(held, [](auto& r) { return r->closedByHost(0ms); });
      const std::string from = "10.216.0." + std::to_string(4 + turn % 5);
      auto r = dial(from, ids[turn % ids.size()]);
      ++dialled;
      if (!r) {
        pause(st, 10ms);  // refused at a cap: the next identity, a moment later
        continue;
      }
      ++accepted;
      held.push_back(std::move(*r));
    }
  }

  // PRUNEs for random topics, 500 to an RPC (about 56 KiB, within the largest RPC the agent
  // takes), 200 RPCs; the stream stays open afterwards.
  void pruneFlood(std::stop_token st) {
    auto r = dial("10.216.0.9", *Ed25519Identity::generate());
    if (!r) return;
    auto s = (*r)->mux->openStream();
    if (!s || !p2p::multistreamSelect(**s, {"/meshsub/1.1.0"})) return;
    std::mt19937 rng(7);
    for (int n = 0; n < 200 && !over() && !st.stop_requested(); ++n) {
      p2p::GossipRPC rpc;
      if (n == 0) rpc.subscriptions.push_back({true, topic_});
      for (int i = 0; i < 500; ++i) rpc.control.prune.push_back({"t" + std::to_string(rng()) + std::string(100, 'p'), 3600});
      if (!(*s)->writeAll(rpcBytes(rpc))) return;
      ++prunes;
    }
    while (!over() && !st.stop_requested()) pause(st, 200ms);
  }

  // Joins the mesh, takes the agent's pubsub stream and never reads from it.
  void stalledReader(std::stop_token st) {
    p2p::StalledPubsubReader stalled;
    auto r = RawRemote::dial(kGossipPort, agent_, *Ed25519Identity::generate(), true, kAgentIP, "10.216.0.9", true,
                             stalled.acceptor());
    if (!r || !stalled.join(**r, topic_)) return;
    while (!over() && !st.stop_requested()) pause(st, 200ms);
  }

  std::atomic<size_t> opened{0}, dialled{0}, accepted{0}, prunes{0};

 private:
  PeerID agent_;
  std::string topic_;
  SteadyClock::time_point until_;
};

TEST(AgentGossipUnderAttack, HostilePeersLeaveThreadsAndMemoryBoundedWhileEventsFlow) {
  if (auto why = testing::NetnsPair::unavailable()) GTEST_SKIP() << *why;
  std::string why;
  if (!testing::haveJs(&why)) GTEST_SKIP() << why;
  auto ns = testing::NetnsPair::create({.tag = "vp2p", .ifA = "pA", .ifB = "pB", .addrA = "10.216.0.1/24",
                                        .addrB = "10.216.0.2/24", .multicastRoute = true});
  ASSERT_TRUE(ns) << ns.error().text;
  const std::string a = (*ns)->a(), b = (*ns)->b();
  for (int i = 3; i <= 9; ++i)
    ASSERT_TRUE(testing::NetnsPair::ip({"-n", b, "addr", "add", "10.216.0." + std::to_string(i) + "/24", "dev", "pB"}));

  std::optional<testing::UDPListener> atak;
  testing::runInNetns(a, [&] { atak.emplace(); });
  testing::AgentProcess agent({"-emu", "-mock", "-no-mdns", "-name", "p1", "-network-name", "net", "-network-pass",
                               "pass", "-port", "18080", "-https-port", "18443", "-udp-port", "18999", "-ui-path", ""},
                              {"VELORAND_COT_LIBP2P=1", "VELORAND_COT_LIBP2P_PORT=" + std::to_string(kGossipPort),
                               "VELORAND_COT_ATAK_ADDR=" + atak->address()},
                              testing::inNetnsWithRouterLimit(a));
  auto peering = testing::waitForGossipPeering(agent, 20s);
  ASSERT_TRUE(peering) << agent.log();
  const std::string topic = peering->topic, agentID = peering->peerID;
  auto agentPeer = PeerID::fromText(agentID);
  ASSERT_TRUE(agentPeer) << agentID;
  const pid_t pid = agent.pid();

  // The publisher: 400 events, one every 50 ms.
  constexpr int kEvents = 400, kBaseline = 100;
  auto key = networkKeyGCM("net", "pass");
  ASSERT_TRUE(key);
  std::vector<std::string> sealed;
  for (int i = 0; i < kEvents; ++i)
    sealed.push_back(toJSON(CotEnvelope{"js-publisher", *encryptPayloadGCM(cotEvent(i), *key)}));
  testing::TempDir dir;
  testing::JsGossipPeer publisher(
      dir.path(), "publisher",
      R"({"topic":")" + topic + R"(","dial":["/ip4/)" + kAgentIP + "/tcp/" + std::to_string(kGossipPort) + "/p2p/" +
          agentID + R"("],"intervalMs":50,"lingerMs":3000,"messages":)" + testing::jsonArray(sealed) + "}",
      {"ip", "netns", "exec", b});
  ASSERT_FALSE(publisher.startError());

  std::mutex mu;
  std::map<int, double> received;  // index -> arrival, ms on the monotonic clock
  auto sink = testing::startInNetns(a, [&](std::stop_token st) {
    while (!st.stop_requested()) {
      auto d = atak->receive(200ms);
      if (!d) continue;
      const double t = nowMs();
      std::lock_guard lk(mu);
      received.emplace(indexOf(*d), t);
    }
  });
  auto receivedCount = [&] {
    std::lock_guard lk(mu);
    return received.size();
  };
  ASSERT_TRUE(testing::waitUntil([&] { return receivedCount() >= kBaseline; }, 40s))
      << "the publisher's events did not arrive before the attack:\n" << publisher.output() << agent.log();
  const size_t threadsBefore = testing::threadsOf(pid);
  const size_t vmBefore = statusKiB(pid, "VmSize"), rssBefore = statusKiB(pid, "VmRSS");

  // The attack, for 16 s, with the agent's threads and memory sampled throughout.
  const double attackStart = nowMs();
  Attack attack(*agentPeer, topic, SteadyClock::now() + 16s);
  size_t maxThreads = 0, maxVm = 0, maxRSS = 0;
  {
    std::vector<std::jthread> attackers;
    attackers.push_back(testing::startInNetns(b, [&](std::stop_token st) { attack.unnegotiatedStreams(st); }));
    attackers.push_back(testing::startInNetns(b, [&](std::stop_token st) { attack.idlePings(st); }));
    attackers.push_back(testing::startInNetns(b, [&](std::stop_token st) { attack.manyIdentities(st); }));
    attackers.push_back(testing::startInNetns(b, [&](std::stop_token st) { attack.pruneFlood(st); }));
    attackers.push_back(testing::startInNetns(b, [&](std::stop_token st) { attack.stalledReader(st); }));
    while (!attack.over()) {
      maxThreads = std::max(maxThreads, testing::threadsOf(pid));
      maxVm = std::max(maxVm, statusKiB(pid, "VmSize"));
      maxRSS = std::max(maxRSS, statusKiB(pid, "VmRSS"));
      std::this_thread::sleep_for(200ms);
    }
  }  // the attackers' connections close here
  ASSERT_TRUE(agent.running()) << agent.log();
  ASSERT_TRUE(testing::waitUntil([&] { return publisher.find("published") && publisher.count("published") == kEvents; },
                                 30s))
      << publisher.output();
  testing::waitUntil([&] { return receivedCount() == kEvents; }, 10s);

  // Latency of each event: published (the publisher's monotonic clock, the same clock as ours)
  // to arrival at the sink.
  std::vector<double> before, during;
  size_t lostBefore = 0, lostDuring = 0;
  for (const auto& e : publisher.events()) {
    if (!e.contains("published")) continue;
    const int i = static_cast<int>(e.at("published").as_int64());
    const double t = e.at("t").to_number<double>();
    std::lock_guard lk(mu);
    auto r = received.find(i);
    const bool isDuring = t >= attackStart + 2000 && t < attackStart + 16000;
    if (r == received.end()) {
      (isDuring ? lostDuring : lostBefore) += i < kBaseline || isDuring;
      continue;
    }
    if (i < kBaseline) before.push_back(r->second - t);
    if (isDuring) during.push_back(r->second - t);
  }
  std::printf("[figures] events before the attack: %zu, p50 %.1f ms, p99 %.1f ms\n", before.size(),
              percentile(before, 0.5), percentile(before, 0.99));
  std::printf("[figures] events during the attack: %zu, p50 %.1f ms, p99 %.1f ms, lost %zu\n", during.size(),
              percentile(during, 0.5), percentile(during, 0.99), lostDuring);
  std::printf("[figures] agent threads %zu before, at most %zu during; VmSize %zu -> %zu KiB; VmRSS %zu -> %zu KiB\n",
              threadsBefore, maxThreads, vmBefore, maxVm, rssBefore, maxRSS);
  std::printf("[figures] attack: %zu streams opened, %zu dials (%zu completed), %zu PRUNE RPCs\n",
              attack.opened.load(), attack.dialled.load(), attack.accepted.load(), attack.prunes.load());
  EXPECT_EQ(lostBefore, 0u);
  EXPECT_EQ(lostDuring, 0u);
  EXPECT_GE(during.size(), 200u);
  EXPECT_GE(attack.opened.load(), 1000u);
  EXPECT_GT(attack.accepted.load(), 30u);  // up to the inbound caps
  EXPECT_GT(attack.prunes.load(), 10u);
  // One reader per connection (64 at most) and the host's tasks: nothing per stream or per
  // identity beyond the connection caps.
  EXPECT_LE(maxThreads, threadsBefore + 64 + 2 * 64 + 8);
  // The attackers are gone: the threads they caused end.
  EXPECT_TRUE(testing::waitUntil([&] { return testing::threadsOf(pid) <= threadsBefore + 4; }, 20s))
      << testing::threadsOf(pid) << " threads, " << threadsBefore << " before";
}

}  // namespace
}  // namespace velorand
