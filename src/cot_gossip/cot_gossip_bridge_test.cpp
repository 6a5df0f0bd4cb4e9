/*
 * Tests the CoT path from one envelope up to whole nodes exchanging events. A test seals an event
 * with a network key, publishes it on the gossip topic through a second node or a js-libp2p
 * process, and reads from a UDP listener, standing in for the ATAK client, what the bridge hands
 * over. The lines a node prints go to a LineCapture, so a test can tell a quiet drop from a
 * reported one. Listeners and captures are declared before the node that uses them, so the node is
 * destroyed first. Tests that need the JS peer are skipped where it cannot run.
 */
#include "cot_gossip/cot_gossip_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/subprocess.h"
#include "cot_gossip/js_gossip_peer_test_util.h"
#include "crypto/encoding.h"
#include "testing/netns_pair.h"
#include "testing/test_support.h"
#include "testing/udp_listener.h"

namespace velorand {
namespace {

// The two events differ in uid and position, so an exact comparison at the sink tells which one
// arrived.
const std::string kCot1 = R"(<event version="2.0" uid="u-1" type="a-f-G" how="m-g"><point lat="1" lon="2"/></event>)";
const std::string kCot2 = R"(<event version="2.0" uid="u-2" type="a-f-G" how="m-g"><point lat="3" lon="4"/></event>)";

// Builds the JSON a publisher puts on the topic. The encryption result is dereferenced unchecked,
// so key must be one that encryptPayloadGCM accepts.
std::string seal(const std::string& cot, const std::string& origin, const KeyBytes& key) {
  return toJSON(CotEnvelope{origin, *encryptPayloadGCM(cot, key)});
}

// Collects the lines a bridge prints. The function from fn() keeps a pointer to this object, so
// the capture must stay in place and outlive the node that was given it.
class LineCapture {
 public:
  CotBridgeOutput fn() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    };
  }
  // Returns a copy taken under the lock, so a caller can walk the lines while the receiver thread
  // adds more.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Counts the lines that contain needle, not its occurrences: a line holding it twice adds one.
  // It goes through lines() and takes no lock itself, since locking mu_ twice on one thread is not
  // allowed.
  size_t count(std::string_view needle) {
    size_t n = 0;
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  // Guards lines_, which the bridge's receiver thread may extend while the test thread reads it.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(CotEnvelope, OpensSealedCotAndClassifiesEveryFailure) {
  auto key = *networkKeyGCM("net", "pass");
  auto other = *networkKeyGCM("net", "other");
  auto opened = decodeCotEnvelope(asBytes(seal(kCot1, "peer-x", key)), key);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->cot, kCot1);
  EXPECT_EQ(opened->origin, "peer-x");

  // Supplies a valid iv for the bad-ct case, so that the ct is the one field there that can fail
  // to decode.
  auto good = *encryptPayloadGCM(kCot1, key);
  struct Case {
    const char* name;
    std::string data;
    std::string errorPrefix;
  };
  // Each case breaks one thing. "AAAA" is valid base64, so the iv case can fail only on the iv,
  // while a lone "A" is too short to encode even one byte. An envelope without "e" counts as not
  // CoT, whereas "e" of the wrong type counts as malformed JSON.
  for (const auto& c : std::vector<Case>{
           {"invalid JSON", "not json", "cot: malformed envelope JSON: "},
           {"e of the wrong type", R"({"o":"x","e":5})", "cot: malformed envelope JSON: "},
           {"iv not base64", R"({"o":"x","e":{"iv":"!!!!","ct":"AAAA"}})", "cot: malformed envelope iv base64: "},
           {"ct not base64", R"({"o":"x","e":{"iv":")" + good.iv + R"(","ct":"A"}})", "cot: malformed envelope ct base64: "},
           {"another network's key", seal(kCot1, "x", other), std::string(kCotNotCotError)},
           {"sealed text without an event", seal("<hello/>", "x", key), std::string(kCotNotCotError)},
           {"no envelope at all", R"({"o":"x"})", std::string(kCotNotCotError)},
       }) {
    auto r = decodeCotEnvelope(asBytes(c.data), key);
    ASSERT_FALSE(r) << c.name;
    // Malformed envelopes end in a decoder's own detail, so only the prefix is compared. If the
    // text is shorter than the prefix, substr returns what there is and the comparison fails.
    EXPECT_EQ(r.error().text.substr(0, c.errorPrefix.size()), c.errorPrefix) << c.name << ": " << r.error().text;
    // The not-CoT error must match in full, because a prefix match would let added detail through,
    // such as which of the three causes it was.
    if (c.errorPrefix == kCotNotCotError) {
      EXPECT_EQ(r.error().text, kCotNotCotError) << c.name;
    }
    // The bridge drops notCot quietly and logs the rest: a malformed envelope must not pass for it.
    const ErrorCode want = c.errorPrefix == kCotNotCotError ? ErrorCode::NotCot : ErrorCode::None;
    EXPECT_EQ(r.error().code, want) << c.name;
  }
  // Keys are matched without regard to case, unknown keys ignored.
  auto mixed = R"({"O":"peer-y","E":)" + toJSON(good) + R"(,"extra":1})";
  auto r = decodeCotEnvelope(asBytes(mixed), key);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->origin, "peer-y");
}

TEST(CotEnvelope, TopicNameUsesFallbacksButTheKeyDoesNot) {
  // With both texts empty the topic equals that of the network "default" with the password "dflt".
  EXPECT_EQ(cotGossipTopicName("", "", "dflt"), "/velorand/cot/" + networkHash("default", "dflt"));
  // When a name and password are given, the fallback password must leave no trace in the topic.
  EXPECT_EQ(cotGossipTopicName("n", "p", "dflt"), "/velorand/cot/" + networkHash("n", "p"));
  EXPECT_NE(cotGossipTopicName("n", "p", "dflt"), cotGossipTopicName("n", "q", "dflt"));
}

TEST(UDPCotSink, SendsOneDatagramAndReportsBadAddresses) {
  testing::UDPListener l;
  auto sink = openUDPCotSink(l.address());
  ASSERT_TRUE(sink);
  ASSERT_TRUE((*sink)->send(kCot1));
  EXPECT_EQ(l.receive(std::chrono::seconds(2)), kCot1);
  (*sink)->close();
  // Closing drops the descriptor, so a later send has to come back as an error.
  EXPECT_FALSE((*sink)->send(kCot1));
  // The top-level domain .invalid is reserved and never resolves, so this fails whatever network
  // the test runs on. The next address fails because it has no port.
  EXPECT_FALSE(openUDPCotSink("no-such-host.invalid:4242"));
  EXPECT_FALSE(openUDPCotSink("127.0.0.1"));
}

// Options for nodes that meet only by an explicit connect: loopback only, with no multicast and no
// request to the real gateway. The options hold a function pointing at out, which must outlive the
// node.
CotBridgeStartOptions testOptions(LineCapture& out) {
  CotBridgeStartOptions o;
  o.defaultNetworkPassword = "default-pass";
  o.listenIP = "127.0.0.1";
  o.mdns = false;
  o.natPortMapping = false;
  o.out = out.fn();
  return o;
}

// The tests leave the port at 0, so the number is known only once the host listens and has to be
// read from it. The loopback address matches listenIP in testOptions, and the trailing peer id
// says who must answer there.
std::string dialAddr(const CotGossipNode& n) {
  return "/ip4/127.0.0.1/tcp/" + std::to_string(n.host->port()) + "/p2p/" + n.host->id().text();
}

TEST(CotGossipBridge, StartFailsForAnUnresolvableAtakAddress) {
  std::stop_source stop;
  LineCapture out;
  auto n = startCotBridge(stop.get_token(),
                          {.name = "net", .password = "pass", .atakAddr = "no-such-host.invalid:4242"},
                          testOptions(out));
  ASSERT_FALSE(n);
  // The error must name the host that failed, and no peering line may appear for a node that did
  // not start.
  EXPECT_NE(n.error().text.find("no-such-host.invalid"), std::string::npos);
  EXPECT_EQ(out.count("peering"), 0u);
}

TEST(CotGossipBridge, OurNodesOfOneNetworkShareEventsAndAnotherPasswordNeverSeesThem) {
  std::stop_source stop;
  LineCapture outA, outB, outC;
  testing::UDPListener sinkB, sinkC;
  // a gets no ATAK address and so has no sink: it serves as the publisher.
  auto a = startCotBridge(stop.get_token(), {.name = "net", .password = "pass"}, testOptions(outA));
  auto b = startCotBridge(stop.get_token(), {.name = "net", .password = "pass", .atakAddr = sinkB.address()},
                          testOptions(outB));
  auto c = startCotBridge(stop.get_token(), {.name = "net", .password = "other", .atakAddr = sinkC.address()},
                          testOptions(outC));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(outA.lines().back(), "[CotBridge] peering CoT on " + a->bridge->topicName() + " as " + a->host->id().text());
  EXPECT_EQ(a->bridge->topicName(), b->bridge->topicName());
  EXPECT_NE(a->bridge->topicName(), c->bridge->topicName());
  // All three nodes are connected to one another, so c's silence comes from its different topic
  // and not from a missing link.
  ASSERT_TRUE(a->host->connect(b->host->id(), {dialAddr(*b)}));
  ASSERT_TRUE(a->host->connect(c->host->id(), {dialAddr(*c)}));
  ASSERT_TRUE(b->host->connect(c->host->id(), {dialAddr(*c)}));
  // The bridge publishes nothing itself, so the test joins the same topic name on a's router to
  // get a handle it can publish with.
  auto topic = *a->router->join(a->bridge->topicName());
  ASSERT_TRUE(testing::waitUntil([&] { return a->router->topicPeers(topic->name()).size() == 1; }))
      << "a never saw b on the topic";
  // c is connected too but joined another topic, so b must be the one peer listed here.
  EXPECT_EQ(a->router->topicPeers(topic->name()), std::vector<p2p::PeerID>{b->host->id()});
  auto key = *networkKeyGCM("net", "pass");
  // The first publish goes out once a's own stream to b is open, which may follow the
  // subscription that made b a topic peer.
  const std::string sealed = seal(kCot1, a->host->id().text(), key);
  ASSERT_TRUE(testing::waitUntil([&] { return topic->publish(asBytes(sealed)).has_value(); }));
  EXPECT_EQ(sinkB.receive(std::chrono::seconds(5)), kCot1);
  // Silence can only be checked for a limited time. The wait starts after b has received the
  // event, when a copy meant for c would have been sent as well.
  EXPECT_EQ(sinkC.receive(std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_EQ(outB.count("dropped"), 0u);
  EXPECT_EQ(outC.count("dropped"), 0u);
}

// ---- against js-libp2p -------------------------------------------------------------------

using testing::haveJs;
using testing::jsonArray;

// A JS peer whose process must start.
class JsPeer : public testing::JsGossipPeer {
 public:
  JsPeer(const testing::TempDir& dir, const std::string& name, const std::string& configJSON,
         std::vector<std::string> prefix = {}, std::string_view version = "")
      : JsGossipPeer(dir.path(), name, configJSON, std::move(prefix), version) {
    // A fatal assertion returns from its function, which a constructor does not allow, so a failed
    // start is recorded here and the test goes on until a later wait times out.
    EXPECT_FALSE(startError()) << *startError();
  }
};

// One running node with its sink and captured output. Members are destroyed in reverse order, so
// node goes before the sink, the capture and the stop source it was given.
struct Interop {
  std::stop_source stop;
  LineCapture out;
  testing::UDPListener sink;
  // Holds an error until the constructor body assigns the real result; tests must check it before
  // using the node or calling messages().
  Result<CotGossipNode> node = fail("not started");
  KeyBytes key = *networkKeyGCM("net", "pass");
  Interop() {
    node = startCotBridge(stop.get_token(), {.name = "net", .password = "pass", .atakAddr = sink.address()},
                          testOptions(out));
  }
  // The messages that must not arrive lie between kCot1 and kCot2, so reading kCot2 straight after
  // kCot1 shows that none of them got through. Added spaces make the copies of kCot1 differ, so a
  // wrongly delivered one fails the exact comparison instead of passing for the first. Needs a
  // started node, whose peer id serves as the forged own origin.
  std::vector<std::string> messages() {
    auto foreign = *networkKeyGCM("net", "wrong");
    auto self = node->host->id().text();
    return {
        seal(kCot1, "js-node", key),
        seal(kCot1 + " ", "js-node", foreign),  // another network: dropped silently
        "this is not JSON",                     // one "dropped inbound CoT" line
        seal(kCot1 + "  ", self, key),          // our own origin: not delivered
        seal(kCot1 + "   ", "", key),           // no origin: not delivered
        seal("<not-cot/>", "js-node", key),     // no event: dropped silently
        seal(kCot2, "js-node", key),
    };
  }
  // Checks the outcome of messages() at the sink and in the output. A fatal failure here leaves
  // only this helper, and the calling test runs on.
  void expectDelivery(const JsPeer& js) {
    // The first wait is the longest because it also covers the JS process starting, connecting and
    // subscribing.
    auto first = sink.receive(std::chrono::seconds(10));
    ASSERT_TRUE(first) << "nothing reached the sink; js peer said:\n" << js.output();
    EXPECT_EQ(*first, kCot1) << js.output();
    EXPECT_EQ(sink.receive(std::chrono::seconds(5)), kCot2);
    EXPECT_EQ(sink.receive(std::chrono::milliseconds(300)), std::nullopt);
    ASSERT_TRUE(testing::waitUntil([&] { return out.count("dropped inbound CoT") == 1; }));
    auto lines = out.lines();
    EXPECT_EQ(out.count("[CotBridge] dropped inbound CoT: cot: malformed envelope JSON: "), 1u);
    // Counting all lines also shows that the foreign key, the two refused origins and the text
    // without an event printed nothing.
    EXPECT_EQ(lines.size(), 2u) << "only the peering line and one dropped line were expected";
  }
};

// Both js-libp2p generations: "" is 2.x, "v1" is 1.x, whose Noise handshake names no muxer.
class CotGossipInteropVersions : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string why;
    // Skipping or failing in SetUp keeps the test body from running, so the tests may dereference
    // interop_ and its node without checking.
    if (!haveJs(&why, GetParam())) GTEST_SKIP() << why;
    interop_.emplace();
    ASSERT_TRUE(interop_->node) << interop_->node.error().text;
  }

  std::optional<Interop> interop_;  // started only where the js peer can run
  testing::TempDir dir_;
};
// The parameter becomes part of the test's name, which cannot be empty: "" has a zero first
// character and is named "v2", while "v1" keeps its own text.
INSTANTIATE_TEST_SUITE_P(Js, CotGossipInteropVersions, ::testing::Values("", "v1"),
                         [](const auto& info) { return std::string(*info.param ? info.param : "v2"); });

TEST_P(CotGossipInteropVersions, JsPublisherDialsUsAndTheSinkGetsItsEvents) {
  Interop& t = *interop_;
  JsPeer js(dir_, "publisher",
            R"({"topic":")" + t.node->bridge->topicName() + R"(","dial":[")" + dialAddr(*t.node) +
                R"("],"intervalMs":20,"messages":)" + jsonArray(t.messages()) + "}",
            {}, GetParam());
  t.expectDelivery(js);
  ASSERT_TRUE(js.find("topicPeers"));
}

TEST_P(CotGossipInteropVersions, WeDialAJsPublisherAndTheSinkGetsItsEvents) {
  Interop& t = *interop_;
  JsPeer js(dir_, "publisher",
            R"({"topic":")" + t.node->bridge->topicName() + R"(","intervalMs":20,"messages":)" +
                jsonArray(t.messages()) + "}",
            {}, GetParam());
  // The peer's id and addresses are known only from its "ready" line, so nothing can be dialled
  // before that is written.
  ASSERT_TRUE(testing::waitUntil([&] { return js.find("ready").has_value(); }, std::chrono::seconds(20)))
      << "js peer did not start: " << js.output();
  // The object is copied out, because find() returns a temporary that is gone at the end of this
  // statement.
  auto ready = js.find("ready")->at("ready").as_object();
  auto id = p2p::PeerID::fromText(std::string(ready.at("id").as_string()));
  ASSERT_TRUE(id);
  std::vector<std::string> addrs;
  for (auto& a : ready.at("addrs").as_array()) addrs.emplace_back(a.as_string());
  // This configuration has no "dial" entry, so the connection is opened from our side.
  auto r = t.node->host->connect(*id, addrs);
  ASSERT_TRUE(r) << r.error().text;
  t.expectDelivery(js);
}

TEST(CotGossipInterop, JsPeerOfAnotherPasswordNeverReachesTheSink) {
  std::string why;
  if (!haveJs(&why)) GTEST_SKIP() << why;
  Interop t;
  ASSERT_TRUE(t.node) << t.node.error().text;
  testing::TempDir dir;
  // The message is sealed properly for its own network and the peer does dial us, so the password
  // is all that keeps it from the sink.
  auto otherKey = *networkKeyGCM("net", "wrong");
  JsPeer js(dir, "other", R"({"topic":")" + cotGossipTopicName("net", "wrong", "default-pass") + R"(","dial":[")" +
                              dialAddr(*t.node) + R"("],"waitPeers":0,"messages":)" +
                              jsonArray({seal(kCot1, "js-node", otherKey)}) + "}");
  // Either outcome will do: our node is not on that topic, so the publish may find nobody to send
  // to and report an error. What matters is that it was tried before the silence is measured.
  ASSERT_TRUE(testing::waitUntil([&] { return js.find("published") || js.find("publishError"); },
                                 std::chrono::seconds(20)))
      << js.output();
  EXPECT_EQ(t.sink.receive(std::chrono::milliseconds(500)), std::nullopt);
  EXPECT_EQ(t.out.count("dropped"), 0u);
}

// ---- mDNS discovery between network namespaces joined by a veth pair -----------------------

class CotGossipMDNS : public testing::NetnsPairTest {
 protected:
  static Result<> ip(std::vector<std::string> args) { return testing::NetnsPair::ip(std::move(args)); }

  void SetUp() override {
    // The only interfaces the nodes see are lo and the veth, so no multicast leaves the pair.
    makePair({.tag = "vgos", .ifA = "gA", .ifB = "gB", .addrA = "10.214.0.1/24", .addrB = "10.214.0.2/24",
              .multicastRoute = true});
  }

  static CotBridgeStartOptions mdnsOptions(LineCapture& out) {
    CotBridgeStartOptions o;
    o.defaultNetworkPassword = "default-pass";
    o.mdns = true;
    o.mdnsInterval = std::chrono::seconds(1);
    o.natPortMapping = false;
    o.out = out.fn();
    return o;
  }
};

// The JS node is told not to dial what it finds, so the connection can only come from our
// querier having found it, while its "discovered" line shows that it found us by our answer.
TEST_F(CotGossipMDNS, JsNodeAndOurBridgeFindEachOtherAndItsEventsReachTheSink) {
  std::string why;
  if (!haveJs(&why)) GTEST_SKIP() << why;
  std::stop_source stop;
  LineCapture out;
  // Empty until the thread is inside the namespace: a socket belongs to the namespace it is
  // created in, and the node could not reach a listener opened outside. Once open, it can be read
  // from anywhere.
  std::optional<testing::UDPListener> sink;
  Result<CotGossipNode> node = fail("not started");
  inNetns(nsA_, [&] {
    sink.emplace();
    node = startCotBridge(stop.get_token(), {.name = "net", .password = "pass", .atakAddr = sink->address()},
                          mdnsOptions(out));
  });
  ASSERT_TRUE(node) << node.error().text;
  EXPECT_EQ(out.count("mDNS start failed"), 0u) << out.lines().front();
  auto key = *networkKeyGCM("net", "pass");
  testing::TempDir dir;
  JsPeer js(dir, "mdns-publisher",
            R"({"topic":")" + node->bridge->topicName() +
                R"(","mdns":true,"dialOnDiscovery":false,"listen":"/ip4/0.0.0.0/tcp/0","intervalMs":20,"messages":)" +
                jsonArray({seal(kCot1, "js-node", key), seal(kCot2, "js-node", key)}) + "}",
            {"ip", "netns", "exec", nsB_});
  const auto ourID = node->host->id().text();
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        // Goes through all events because find() returns just the first "discovered" line, which
        // may name some other peer.
        for (auto& e : js.events())
          if (e.contains("discovered") && e.at("discovered").as_string() == ourID) return true;
        return false;
      },
      std::chrono::seconds(20)))
      << "the JS node never found us by mDNS:\n" << js.output();
  auto first = sink->receive(std::chrono::seconds(20));
  ASSERT_TRUE(first) << "we never found and dialled the JS node, or nothing reached the sink:\n" << js.output();
  EXPECT_EQ(*first, kCot1);
  EXPECT_EQ(sink->receive(std::chrono::seconds(5)), kCot2);
  EXPECT_EQ(out.count("dropped"), 0u);
}

TEST_F(CotGossipMDNS, TwoOfOurNodesFindEachOtherAndShareEvents) {
  std::stop_source stop;
  LineCapture outA, outB;
  std::optional<testing::UDPListener> sinkB;
  Result<CotGossipNode> a = fail("not started"), b = fail("not started");
  inNetns(nsA_, [&] { a = startCotBridge(stop.get_token(), {.name = "net", .password = "pass"}, mdnsOptions(outA)); });
  inNetns(nsB_, [&] {
    // Opened in b's namespace, so that b's bridge can reach it on loopback.
    sinkB.emplace();
    b = startCotBridge(stop.get_token(), {.name = "net", .password = "pass", .atakAddr = sinkB->address()},
                       mdnsOptions(outB));
  });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(outA.count("mDNS start failed"), 0u);
  EXPECT_EQ(outB.count("mDNS start failed"), 0u);
  auto topic = *a->router->join(a->bridge->topicName());
  // No connect call is made in this test, so a topic peer can appear only after discovery has led
  // to a connection.
  ASSERT_TRUE(testing::waitUntil([&] { return a->router->topicPeers(topic->name()).size() == 1; },
                                 std::chrono::seconds(20)))
      << "the nodes never found each other by mDNS";
  EXPECT_EQ(a->router->topicPeers(topic->name()), std::vector<p2p::PeerID>{b->host->id()});
  auto key = *networkKeyGCM("net", "pass");
  // The peer's subscription may arrive before our own stream to it is open, and a message
  // goes out only on that stream.
  ASSERT_TRUE(testing::waitUntil([&] { return topic->publish(asBytes(seal(kCot1, a->host->id().text(), key))).has_value(); },
                                 std::chrono::seconds(10)));
  EXPECT_EQ(sinkB->receive(std::chrono::seconds(5)), kCot1);
}

TEST_F(CotGossipMDNS, DiscoveryThatCannotStartIsReportedAndTheBridgeRunsOn) {
  std::stop_source stop;
  LineCapture out;
  Result<CotGossipNode> node = fail("not started");
  // Nothing is up in a fresh namespace: no interface to join the group on.
  ASSERT_TRUE(ip({"netns", "exec", nsA_, "ip", "link", "set", "gA", "down"}));
  // With the veth end down as well, no interface in the namespace is left up.
  ASSERT_TRUE(ip({"netns", "exec", nsA_, "ip", "link", "set", "lo", "down"}));
  inNetns(nsA_,
          [&] { node = startCotBridge(stop.get_token(), {.name = "net", .password = "pass"}, mdnsOptions(out)); });
  ASSERT_TRUE(node) << node.error().text;
  auto lines = out.lines();
  // Fatal, because the checks below index both lines. Their order is fixed too: the discovery
  // failure is printed before the peering line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[CotBridge] mDNS start failed (non-fatal): mdns: no IPv4 interface to join the group on");
  EXPECT_TRUE(lines[1].starts_with("[CotBridge] peering CoT on "));
}

}  // namespace
}  // namespace velorand
