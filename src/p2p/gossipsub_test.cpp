#include "p2p/gossipsub.h"

#include <set>

#include <gtest/gtest.h>

#include "base/periodic.h"
#include "crypto/encoding.h"
#include "p2p/raw_remote_test_util.h"
#include "p2p/stream_pair_test_util.h"
#include "testing/test_support.h"

namespace velorand::p2p {
namespace {

const char* kPublishRPC =
    "0a260024080112208a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c120568656c6c6f1a08000000000000"
    "0001220d76656c6f72616e642d746573742a40f378f994b56093288d7df71ad05a71753fd71b4688fd6e89fafa2820b0aa3fbff9773e4e"
    "dec3b417eacef249c0fa346561d7328f76a295297c4b54adc7bf290a3224080112208a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d"
    "94121bf3748801b40f6f5c";

TEST(GossipRPC, MatchesTheReferenceVectors) {
  GossipRPC sub;
  sub.subscriptions.push_back({true, "velorand-test"});
  EXPECT_EQ(hexEncode(encodeGossipRPC(sub)), "0a110801120d76656c6f72616e642d74657374");

  std::array<uint8_t, 32> seed;
  seed.fill(1);
  auto id = *Ed25519Identity::fromSeed(seed);
  RPCMessage m;
  m.data = {'h', 'e', 'l', 'l', 'o'};
  m.topic = "velorand-test";
  ASSERT_TRUE(signGossipMessage(m, id, 1));
  GossipRPC pub;
  pub.messages.push_back(m);
  EXPECT_EQ(hexEncode(encodeGossipRPC(pub)), std::string("12b001") + kPublishRPC);
  EXPECT_EQ(hexEncode(*gossipMessageID(m)),
            "080112208a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c0000000000000001");

  auto decoded = decodeGossipRPC(hexBytes(std::string("12b001") + kPublishRPC));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->messages.size(), 1u);
  auto author = verifyStrictSign(decoded->messages[0]);
  ASSERT_TRUE(author) << author.error().text;
  EXPECT_EQ(author->text(), "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5");
}

TEST(GossipRPC, StrictSignRejectsTamperedOrIncompleteMessages) {
  auto base = decodeGossipRPC(hexBytes(std::string("12b001") + kPublishRPC))->messages[0];
  struct Case {
    const char* name;
    std::function<void(RPCMessage&)> change;
  };
  auto other = *Ed25519Identity::generate();
  for (const auto& c : std::vector<Case>{
           {"data changed", [](RPCMessage& m) { m.data[0] = 'j'; }},
           {"topic changed", [](RPCMessage& m) { m.topic = "other"; }},
           {"no signature", [](RPCMessage& m) { m.hasSignature = false; }},
           {"seqno of 7 bytes", [](RPCMessage& m) { m.seqno.pop_back(); }},
           {"no from", [](RPCMessage& m) { m.hasFrom = false; }},
           {"key of another peer", [&](RPCMessage& m) { m.key = other.publicKeyProto(); }},
       }) {
    auto m = base;
    c.change(m);
    EXPECT_FALSE(verifyStrictSign(m)) << c.name;
  }
  auto noKey = base;
  noKey.hasKey = false;  // as Go sends it: the key comes from the inlined id
  EXPECT_TRUE(verifyStrictSign(noKey));
  EXPECT_EQ(*gossipMessageID(noKey), *gossipMessageID(base));
}

TEST(GossipRPC, DecoderBoundsEntryCounts) {
  GossipRPC many;
  for (int i = 0; i < 1100; ++i) many.subscriptions.push_back({true, "t"});
  EXPECT_FALSE(decodeGossipRPC(encodeGossipRPC(many)));
  GossipRPC ids;
  ids.control.iwant.assign(6000, Bytes{1});
  EXPECT_FALSE(decodeGossipRPC(encodeGossipRPC(ids)));
}

// A host with its router. The destructor closes the host first, because the host's threads call
// into the router and must be done before it goes. Declaring a destructor suppresses the implicit
// move, so the move constructor is spelled out for startNode to return a Node; a moved-from Node
// holds null pointers and its destructor does nothing.
struct Node {
  std::unique_ptr<P2PHost> host;
  std::unique_ptr<GossipSubRouter> router;
  Node() = default;
  Node(Node&&) = default;
  ~Node() {
    if (host) host->close();
    router.reset();
  }
};

Node startNode(std::stop_token st, GossipSubOptions ro = {}) {
  P2PHostOptions o;
  o.listenIP = "127.0.0.1";
  Node n;
  n.host = std::move(*P2PHost::start(st, o));
  n.router = std::move(*GossipSubRouter::create(st, *n.host, ro));
  return n;
}

// A host without a router and the gossipsub stream it opened to a node, to write RPCs by hand.
struct HandPeer {
  std::unique_ptr<P2PHost> host;
  std::shared_ptr<YamuxStream> stream;
};

// Fails the test, fatally, when the host cannot reach n or open the stream.
void dialByHand(std::stop_token st, const Node& n, HandPeer& out) {
  P2PHostOptions o;
  o.listenIP = "127.0.0.1";
  out.host = std::move(*P2PHost::start(st, o));
  ASSERT_TRUE(out.host->connect(n.host->id(), {"/ip4/127.0.0.1/tcp/" + std::to_string(n.host->port())}));
  auto s = out.host->newStream(n.host->id(), {"/meshsub/1.1.0"});
  ASSERT_TRUE(s);
  out.stream = s->stream;
}

TEST(GossipSubRouter, DeliversSignedMessagesOnceAndOnlyOnTheirTopic) {
  std::stop_source stop;
  auto a = startNode(stop.get_token());
  auto b = startNode(stop.get_token());
  auto c = startNode(stop.get_token());
  auto ta = *a.router->join("topic-1");
  auto tb = *b.router->join("topic-1");
  auto tc = *c.router->join("topic-2");
  auto sb = *tb->subscribe();
  auto sc = *tc->subscribe();
  (void)*ta->subscribe();
  for (auto* n : {&b, &c})
    ASSERT_TRUE(a.host->connect(n->host->id(), {"/ip4/127.0.0.1/tcp/" + std::to_string(n->host->port())}));
  // Exactly one peer also shows that c, which is connected but on topic-2, is not counted as a
  // subscriber of topic-1.
  ASSERT_TRUE(testing::waitUntil([&] { return a.router->topicPeers("topic-1").size() == 1; }))
      << "a never learnt b's subscription";
  ASSERT_TRUE(testing::waitUntil([&] { return !b.router->meshPeers("topic-1").empty(); }, std::chrono::seconds(5)))
      << "b never grafted a";
  // Published only after both waits, since a has to know b as a subscriber before it can send to
  // it.
  ASSERT_TRUE(ta->publish(bytesOf("one")));
  auto got = sb->next(stop.get_token());
  ASSERT_TRUE(got);
  EXPECT_EQ(textOf(got->data), "one");
  EXPECT_EQ(got->author, a.host->id());
  EXPECT_EQ(got->receivedFrom, a.host->id());
  // c is on another topic and never sees it.
  std::stop_source shortWait;
  // Gives the next() below a deadline: after 500 ms the token fires and next() fails, which is the
  // expected outcome. If the test returns early, the jthread's destructor stops the sleep.
  // shortWait is declared first so that it outlives the thread.
  std::jthread timer([&](std::stop_token t) {
    if (!sleepFor(t, std::chrono::milliseconds(500))) return;
    shortWait.request_stop();
  });
  EXPECT_FALSE(sc->next(shortWait.get_token()));
}

// A receiver that remembers only a few messages still delivers every new one once, and its
// table of seen ids stops growing at the cap.
// A publisher a and a subscriber b of topic "t" (b with its own options), connected, and the
// first message through.
struct PublisherAndSubscriber {
  std::stop_source stop;
  Node a, b;
  std::shared_ptr<GossipTopic> ta;
  std::shared_ptr<GossipSubscription> sb;

  explicit PublisherAndSubscriber(GossipSubOptions forB)
      : a(startNode(stop.get_token())), b(startNode(stop.get_token(), forB)) {
    ta = *a.router->join("t");
    (void)*ta->subscribe();
    sb = *(*b.router->join("t"))->subscribe();
  }
  void warmUp() {
    ASSERT_TRUE(b.host->connect(a.host->id(), {"/ip4/127.0.0.1/tcp/" + std::to_string(a.host->port())}));
    ASSERT_TRUE(testing::waitUntil([&] { return a.router->topicPeers("t").size() == 1; }));
    // The first publish goes out once a's own stream to b is open.
    ASSERT_TRUE(testing::waitUntil([&] { return ta->publish(bytesOf("warm-up")).has_value(); }));
    auto first = sb->next(stop.get_token());
    ASSERT_TRUE(first);
    EXPECT_EQ(textOf(first->data), "warm-up");
  }
};

TEST(GossipSubRouter, SeenIdsStayWithinTheirCapWhileEveryMessageIsDelivered) {
  PublisherAndSubscriber f({.maxSeenMessages = 4});
  ASSERT_NO_FATAL_FAILURE(f.warmUp());
  auto& [stop, a, b, ta, sb] = f;
  std::set<std::string> got;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(ta->publish(bytesOf("m" + std::to_string(i))));
    auto m = sb->next(stop.get_token());
    ASSERT_TRUE(m) << i;
    got.emplace(textOf(m->data));
    EXPECT_LE(b.router->stats().seenIds, 8u) << "after " << i + 1 << " messages";
  }
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(b.router->stats().seenIds, 8u) << "both id forms of the last four";
}

// Large valid messages cost bounded memory however fast they come: the cache kept for IWANT
// answers and an unread subscription's queue each stop at their byte caps, the oldest first.
TEST(GossipSubRouter, CachedAndQueuedMessagesStayWithinTheirByteCaps) {
  PublisherAndSubscriber f({.mcacheBytes = 16 << 10, .subscriptionQueueBytes = 12 << 10});
  ASSERT_NO_FATAL_FAILURE(f.warmUp());
  auto& [stop, a, b, ta, sb] = f;
  const int kMessages = 40;
  for (int i = 0; i < kMessages; ++i)
    ASSERT_TRUE(ta->publish(bytesOf(std::to_string(i) + ":" + std::string(4000, 'x'))));
  // Nobody reads b's subscription meanwhile: once the last message is cached, all have come.
  ASSERT_TRUE(testing::waitUntil([&] { return b.router->stats().seenIds >= 2 * (kMessages + 1); }));
  const auto st = b.router->stats();
  EXPECT_LE(st.cachedBytes, size_t{16 << 10});
  EXPECT_GE(st.cachedMessages, 2u) << "the cache keeps what fits";
  EXPECT_LT(st.cachedMessages, 5u);
  std::vector<std::string> queued;
  std::stop_source drained;
  std::jthread timer([&](std::stop_token t) {
    if (sleepFor(t, std::chrono::milliseconds(300))) drained.request_stop();
  });
  while (auto m = sb->next(drained.get_token())) queued.emplace_back(textOf(m->data).substr(0, 3));
  ASSERT_EQ(queued.size(), 3u) << "12 KiB hold three of the 4 KB messages";
  EXPECT_EQ(queued.back(), std::to_string(kMessages - 1) + ":") << "the newest stays, the oldest go";
  // What was read gives its room back: the next messages are all kept.
  std::stop_source giveUp;
  std::jthread limit([&](std::stop_token t) {
    if (sleepFor(t, std::chrono::seconds(10))) giveUp.request_stop();
  });
  const size_t seenBefore = b.router->stats().seenIds;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ta->publish(bytesOf("again-" + std::to_string(i) + std::string(4000, 'y'))));
  ASSERT_TRUE(testing::waitUntil([&] { return b.router->stats().seenIds >= seenBefore + 6; }));  // all queued, unread
  for (int i = 0; i < 3; ++i) {
    auto m = sb->next(giveUp.get_token());
    ASSERT_TRUE(m) << "message " << i << " after the drain never came";
    EXPECT_EQ(textOf(m->data).substr(0, 7), "again-" + std::to_string(i));
  }
}

TEST(GossipSubRouter, OversizedRPCResetsItsStreamBeforeItsBodyArrives) {
  std::stop_source stop;
  auto a = startNode(stop.get_token());
  auto b = startNode(stop.get_token());
  (void)*(*b.router->join("t"))->subscribe();
  ASSERT_TRUE(a.host->connect(b.host->id(), {"/ip4/127.0.0.1/tcp/" + std::to_string(b.host->port())}));
  auto s = a.host->newStream(b.host->id(), {"/meshsub/1.1.0"});
  ASSERT_TRUE(s);
  Bytes hdr;
  appendUvarint(hdr, (1 << 20) + 1);
  ASSERT_TRUE(s->stream->writeAll(hdr));
  std::array<uint8_t, 16> buf;
  auto r = s->stream->readSome(buf);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text, "EOF");  // reset, not finished
}

// What a peer may make the router hold: RPCs up to the set size, and of its subscriptions only
// the topics the router has joined, by names of bounded length.
TEST(GossipSubRouter, RPCSizeIsSettableAndOnlyJoinedTopicsAreKeptOfAPeersSubscriptions) {
  std::stop_source stop;
  auto b = startNode(stop.get_token(), {.maxRPCBytes = 128 << 10});
  (void)*(*b.router->join("t"))->subscribe();
  const std::string longTopic(kGossipMaxTopicBytes + 1, 'x');
  EXPECT_FALSE(b.router->join(longTopic));
  EXPECT_TRUE(b.router->join(std::string(kGossipMaxTopicBytes, 'x')));
  HandPeer raw;
  ASSERT_NO_FATAL_FAILURE(dialByHand(stop.get_token(), b, raw));
  // 100 KiB: past the default, within what this router was set to take.
  GossipRPC subs;
  for (const auto& t : {std::string("t"), std::string("other"), longTopic}) subs.subscriptions.push_back({true, t});
  subs.messages.push_back(RPCMessage{.data = Bytes(100 << 10, 'd'), .topic = "unjoined"});
  ASSERT_GT(encodeGossipRPC(subs).size(), kGossipMaxRPCBytes);
  ASSERT_TRUE(writeLengthPrefixed(*raw.stream, encodeGossipRPC(subs)));
  ASSERT_TRUE(testing::waitUntil([&] { return b.router->topicPeers("t").size() == 1; })) << "the RPC was refused";
  EXPECT_TRUE(b.router->topicPeers("other").empty());
  EXPECT_TRUE(b.router->topicPeers(longTopic).empty());
  raw.host->close();

  // The default takes no more than what CoT needs.
  auto d = startNode(stop.get_token());
  (void)*(*d.router->join("t"))->subscribe();
  HandPeer other;
  ASSERT_NO_FATAL_FAILURE(dialByHand(stop.get_token(), d, other));
  Bytes hdr;
  appendUvarint(hdr, kGossipMaxRPCBytes + 1);
  ASSERT_TRUE(other.stream->writeAll(hdr));
  std::array<uint8_t, 16> buf;
  auto r = other.stream->readSome(buf);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text, "EOF");  // reset, not finished
  other.host->close();
}

// PRUNE and GRAFT cost the receiver state; only what concerns a mesh it keeps may.
TEST(GossipSubRouter, PrunesAndGraftsForOtherTopicsOrFromOutsideTheMeshLeaveNoState) {
  std::stop_source stop;
  auto b = startNode(stop.get_token(), {.maxRPCBytes = 1 << 20});  // takes the flood below in one RPC
  (void)*(*b.router->join("t"))->subscribe();
  HandPeer raw;
  ASSERT_NO_FATAL_FAILURE(dialByHand(stop.get_token(), b, raw));
  auto rpc = [&](const GossipRPC& r) { ASSERT_TRUE(writeLengthPrefixed(*raw.stream, encodeGossipRPC(r))); };

  GossipRPC flood;
  flood.subscriptions.push_back({true, "t"});
  for (int i = 0; i < 900; ++i) flood.control.prune.push_back({"topic-" + std::to_string(i) + std::string(200, 'x'), 3600});
  flood.control.prune.push_back({"t", 3600});  // ours, but the sender is not in our mesh
  for (int i = 0; i < 100; ++i) flood.control.graft.push_back("other-" + std::to_string(i));
  rpc(flood);
  ASSERT_TRUE(testing::waitUntil([&] { return b.router->topicPeers("t").size() == 1; }));
  EXPECT_EQ(b.router->stats().backoffs, 0u);
  EXPECT_TRUE(b.router->meshPeers("other-1").empty());

  GossipRPC graft;
  graft.control.graft.push_back("t");
  rpc(graft);
  ASSERT_TRUE(testing::waitUntil([&] { return b.router->meshPeers("t").size() == 1; }));
  GossipRPC prune;
  prune.control.prune.push_back({"t", 3600});
  rpc(prune);
  ASSERT_TRUE(testing::waitUntil([&] { return b.router->stats().backoffs == 1; }));
  EXPECT_TRUE(b.router->meshPeers("t").empty());
  raw.host->close();
}

// A mesh peer that stops reading fills its own bounded queue; the others get every message
// as before, and the heartbeat goes on.
TEST(GossipSubRouter, APeerThatStopsReadingDelaysNobodyAndItsQueueStaysBounded) {
  std::stop_source stop;
  auto a = startNode(stop.get_token());
  auto b = startNode(stop.get_token());
  auto ta = *a.router->join("t");
  (void)*ta->subscribe();
  auto sb = *(*b.router->join("t"))->subscribe();
  ASSERT_TRUE(b.host->connect(a.host->id(), {"/ip4/127.0.0.1/tcp/" + std::to_string(a.host->port())}));
  StalledPubsubReader stalled;
  auto raw = RawRemote::dial(a.host->port(), a.host->id(), *Ed25519Identity::generate(), true, "127.0.0.1", "", true,
                             stalled.acceptor());
  ASSERT_TRUE(raw) << raw.error().text;
  ASSERT_TRUE(stalled.join(**raw, "t"));
  ASSERT_TRUE(testing::waitUntil([&] { return a.router->topicPeers("t").size() == 2; }));
  // A peer's subscription can arrive before our own stream to it is open, and a publish reaches
  // only peers with one.
  ASSERT_TRUE(testing::waitUntil([&] { return a.router->stats().outboundStreams == 2; }));

  // 4 KiB messages: the stalled peer's window (256 KiB) is full after 64 of them.
  // In bursts of 50 that the healthy peer takes in before the next, within 20 s in all.
  std::stop_source giveUp;
  std::jthread timer([&](std::stop_token t) {
    if (sleepFor(t, std::chrono::seconds(20))) giveUp.request_stop();
  });
  for (int burst = 0; burst < 8; ++burst) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(ta->publish(Bytes(4096, static_cast<uint8_t>(burst * 50 + i))));
    for (int i = 0; i < 50; ++i) {
      auto m = sb->next(giveUp.get_token());
      ASSERT_TRUE(m) << "message " << burst * 50 + i << " never reached the healthy peer";
      EXPECT_EQ(m->data[0], static_cast<uint8_t>(burst * 50 + i));
    }
  }
  const auto s = a.router->stats();
  EXPECT_GT(s.droppedRpcs, 0u);
  EXPECT_LE(s.queuedRpcs, 128u);
  EXPECT_LE(s.queuedBytes, GossipSubOptions{}.sendQueueBytes);
}

}  // namespace
}  // namespace velorand::p2p
