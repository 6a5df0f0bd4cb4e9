/*
 * Runs the cloud client against a local signalling server with real sockets, and checks both what
 * the server and its viewers receive and what the client's callbacks report. The fixture starts
 * the server, builds clients whose clock is a fake one, and turns each callback into a line of
 * text in a shared, locked event list. Traffic crosses threads and sockets, so tests poll with a
 * time limit instead of asserting at once. Where a frame should have no visible effect, a later
 * marker pull is sent and awaited first, which relies on frames being dispatched in order. The
 * cases cover joining, catalogs, inbound dispatch, caps, bad frames, connection loss, keep-alive,
 * concurrent writers, failed dials and TLS.
 */
#include "cloud/cloud_ws_publisher.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json_writer.h"
#include "cloud/signaling_server_test_util.h"
#include "cot/cot_mesh_bridge.h"
#include "crypto/provenance.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;
using testing::jsonString;
using testing::kTestNetwork;
using testing::kTestPassword;
using testing::NodeSignalingServer;
using testing::waitUntil;
namespace json = boost::json;

// Inbox records whose opened payload has the given type.
std::vector<json::object> ofType(const json::array& inbox, std::string_view type) {
  std::vector<json::object> out;
  for (const auto& r : inbox) {
    const auto& o = r.as_object();
    // Records without a "payload" are passed over first, since at() throws on a missing key.
    if (o.contains("payload") && jsonString(o.at("payload"), "type") == type) out.push_back(o);
  }
  return out;
}

// The seed is fixed, and the public key and origin are derived from it, so the three fields agree
// and every run signs with the same identity.
ProducerIdentity testIdentity() {
  ProducerIdentity id;
  id.seedHex = std::string(64, '5');
  id.pubHex = publicKeyHexOfSeed(id.seedHex).value();
  id.origin = producerIDFromPublicKey(id.pubHex).value();
  return id;
}

// What the client's callbacks saw, in arrival order.
struct Inbound {
  std::mutex mu;
  std::vector<std::string> events;
  // Not covered by mu: read it after has() or get() has shown an event added later than the push,
  // as the sync pull is. The lock taken for that later event then orders the push before the read.
  std::vector<std::string> provOK;

  void add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy, so a test can compare or search it while callbacks go on adding. has() relies
  // on this too and must not hold mu when it calls here, as the mutex is not recursive.
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return events;
  }
  bool has(const std::string& e) {
    auto ev = get();
    return std::find(ev.begin(), ev.end(), e) != ev.end();
  }
};

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so without a usable server the
    // tests count as skipped, not failed.
    if (auto why = NodeSignalingServer::unavailable()) GTEST_SKIP() << *why;
    server_.start(tls());
  }
  // SetUp runs on the fully constructed object, so an override in a derived fixture decides how
  // the server is started and which URL connected() dials.
  virtual bool tls() const { return false; }

  CloudWSOptions options() {
    CloudWSOptions o;
    // The client keeps this pointer, so the fixture's machine_ must outlive it. Clients are locals
    // of the test body and are gone before the fixture's members.
    o.env = &machine_;
    o.dial.extraCAFile = server_.caFile();
    return o;
  }

  std::unique_ptr<CloudWSPublisher> connected(CloudWSOptions o) {
    auto p = std::make_unique<CloudWSPublisher>(server_.url(tls()), kTestNetwork, kTestPassword, std::move(o));
    // The handlers are set before connect(), because that call starts the read loop and a frame
    // may be dispatched straight away. They capture the fixture, so a client must not outlive it.
    p->setOnPull([this](const PullRequest& r) { in_.add("pull " + r.streamID + " from " + r.requesterID); });
    p->setOnSignal([this](const std::string& sender, const json::object& payload) {
      in_.add("signal " + sender + " " + json::serialize(payload));
    });
    p->setOnCot([this](const std::string& cot, const json::object* prov) {
      in_.add("cot " + cot + (prov ? " signed" : " unsigned"));
      // The signature comes from the server side, which knows nothing of the fake clock_ in this
      // process, so its date is checked against the real system clock.
      if (prov) in_.provOK.push_back(verifyCotProv(prov, cotDigestGo(cot), unixMillis(systemClock().now())) ? "ok" : "bad");
    });
    auto r = p->connect(5s);
    // EXPECT, because ASSERT needs a function returning void. After a failed connect the test
    // therefore goes on with an unconnected client, and the server log printed here is the place
    // to look first.
    EXPECT_TRUE(r) << r.error().text << "\n" << server_.log();
    return p;
  }
  std::unique_ptr<CloudWSPublisher> connected() { return connected(options()); }

  // Sends a pull from the viewer and waits until the client hands it over: everything the
  // viewer sent before has been dispatched by then.
  void sync(const std::string& viewer, const std::string& target, const std::string& tag) {
    // The tag must be new within the test: has() searches all events so far, so a reused tag would
    // be found at once and nothing would be waited for.
    server_.viewerSend(viewer, target, {{"type", "pullStream"}, {"streamId", tag}, {"originatingPeerId", viewer}});
    ASSERT_TRUE(waitUntil([&] { return in_.has("pull " + tag + " from " + viewer); }))
        << "the sync pull " << tag << " was not dispatched";
  }

  NodeSignalingServer server_;
  FakeClock clock_{Time::fromUnix(1'700'000'000, 0)};
  // Built from clock_, so it has to be declared after it. Advancing clock_ then changes the dates
  // the client puts on what it signs.
  const Env machine_ = testing::envWithClock(clock_);
  Inbound in_;
};

TEST_F(PublisherTest, JoinsWithHashAndOriginAndTracksPeers) {
  std::string hash = server_.addViewer("viewer-1");
  // Must be set before connecting, since these ids arrive while the client joins. Of the three
  // extras just "viewer-x" may survive: the client's own id and the number 7 are to be dropped.
  server_.setMode({{"extraPeers", json::array{"$self", 7, "viewer-x"}}});
  auto p = connected();
  EXPECT_EQ(p->hash(), hash) << "network hash differs from the one Node derives";
  std::string self = p->selfID();
  ASSERT_FALSE(self.empty());
  auto conn = server_.conn(self);
  EXPECT_EQ(jsonString(conn, "origin"), "http://localhost/");
  EXPECT_EQ(jsonString(conn, "path"), "/ws");
  auto rx = server_.received(self);
  ASSERT_GE(rx.size(), 1u);
  EXPECT_EQ(json::serialize(rx[0]),
            R"({"action":"joinNetwork","hasLocalMesh":false,"network":")" + hash + R"(","vpnQuota":1})");
  // Its own id and non-strings are not peers.
  EXPECT_EQ(p->peers(), (std::vector<std::string>{"viewer-1", "viewer-x"}));

  server_.addViewer("viewer-2");
  // A member of a different network. Were it announced here, it would stay in the peer list and
  // break the exact comparisons below.
  server_.addViewer("other-net", "another", kTestPassword);
  // Three means viewer-1, viewer-x and viewer-2.
  ASSERT_TRUE(waitUntil([&] { return p->peers().size() == 3; })) << "peerJoined for viewer-2 not applied";
  server_.ctl({{"cmd", "removeViewer"}, {"id", "viewer-1"}});
  // viewer-x is just a name from the join reply with no connection to remove, so its departure is
  // sent as a raw frame. This also covers the second message type that removes a peer.
  server_.ctl({{"cmd", "sendRaw"}, {"conn", self}, {"text", R"({"type":"peerDisconnected","peerId":"viewer-x"})"}});
  ASSERT_TRUE(waitUntil([&] { return p->peers() == std::vector<std::string>{"viewer-2"}; }))
      << "peerLeft/peerDisconnected not applied";
  // peerJoined for itself, unknown peerLeft and odd shapes change nothing.
  for (std::string raw : {R"({"type":"peerJoined","peerId":")" + self + R"("})", std::string(R"({"type":"peerLeft","peerId":"ghost"})"),
                          std::string(R"({"type":"peerJoined","peerId":5})")})
    server_.ctl({{"cmd", "sendRaw"}, {"conn", self}, {"text", raw}});
  // The odd frames should change nothing, so there is no change to wait for. Once this later pull
  // is dispatched they have been handled, and the comparison below means something.
  sync("viewer-2", self, "after-odd-peers");
  EXPECT_EQ(p->peers(), std::vector<std::string>{"viewer-2"});
}

TEST_F(PublisherTest, AdvertiseSealsSignsAndReachesEveryPeerAndLateJoiners) {
  server_.addViewer("viewer-1");
  server_.addViewer("viewer-2");
  auto p = connected();
  p->setProducerIdentity(std::make_shared<ProducerIdentity>(testIdentity()));
  std::string self = p->selfID();

  // A peer that joins before anything was advertised gets nothing.
  server_.addViewer("early");
  // advertise() addresses the peers known at that moment, so all three joins must have been
  // applied first or the count of frames would vary.
  ASSERT_TRUE(waitUntil([&] { return p->peers().size() == 3; }));

  // One empty and one set status: the payload must show "Active" for cam-a and keep "Live" for
  // cam-b.
  EgressCatalog cat = {{.id = "cam-a", .sourceNode = "self", .status = ""}, {.id = "cam-b", .sourceNode = "node2", .status = "Live"}};
  ASSERT_TRUE(p->advertise("ignored", cat));

  // One frame per peer, all with the same envelope.
  auto signals = [&] {
    int n = 0;
    for (const auto& m : server_.received(self)) n += jsonString(m, "action") == "signal";
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return signals() == 3; })) << "expected one signal per peer, got " << signals();
  auto rx = server_.received(self);
  std::vector<std::string> targets, datas;
  for (const auto& m : rx)
    if (jsonString(m, "action") == "signal") {
      targets.push_back(jsonString(m, "target"));
      datas.push_back(json::serialize(m.as_object().at("data")));
    }
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"early", "viewer-1", "viewer-2"}));
  ASSERT_EQ(datas.size(), 3u);
  // Equal data shows the catalog is sealed once and the result reused for every target.
  EXPECT_EQ(datas[0], datas[1]);
  EXPECT_EQ(datas[1], datas[2]);

  for (std::string v : {"viewer-1", "viewer-2", "early"}) {
    auto got = ofType(server_.inbox(v), "advertiseStreams");
    // Exactly one, which for "early" also shows that its join, before the first advertise(),
    // brought it no catalog.
    ASSERT_EQ(got.size(), 1u) << v;
    EXPECT_EQ(got[0]["provOk"], true) << v << ": Node could not verify the catalog signature";
    const auto& pl = got[0]["payload"].as_object();
    EXPECT_EQ(jsonString(pl, "originatingPeerId"), self);
    // The fake clock stands at 1'700'000'000 s, which times 1000 gives this millisecond value.
    EXPECT_EQ(pl.at("prov").as_object().at("issuedAtMs").to_number<int64_t>(), 1'700'000'000'000);
    const auto& streams = pl.at("streams").as_array();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(json::serialize(streams[0]),
              R"({"ID":"cam-a","Status":"Active","channel":"general","id":"cam-a","sourceNode":"self","streamKey":"cam-a"})");
    EXPECT_EQ(jsonString(streams[1], "Status"), "Live");
  }

  // A late joiner gets the remembered catalog, sealed and signed afresh.
  clock_.advance(5s);
  server_.addViewer("late");
  ASSERT_TRUE(waitUntil([&] { return ofType(server_.inbox("late"), "advertiseStreams").size() == 1; }))
      << "late joiner got no catalog";
  auto late = ofType(server_.inbox("late"), "advertiseStreams")[0];
  EXPECT_EQ(late["provOk"], true);
  // Five seconds later on the fake clock: 1'700'000'000'000 + 5'000. The old stamp here would mean
  // that the first frame had been replayed.
  EXPECT_EQ(late["payload"].as_object()["prov"].as_object()["issuedAtMs"].to_number<int64_t>(), 1'700'000'005'000);
  EXPECT_EQ(late["payload"].as_object()["streams"].as_array().size(), 2u);

  // A withdrawal: empty streams, still signed.
  ASSERT_TRUE(p->advertise("", {}));
  ASSERT_TRUE(waitUntil([&] { return ofType(server_.inbox("late"), "advertiseStreams").size() == 2; }));
  auto w = ofType(server_.inbox("late"), "advertiseStreams")[1];
  EXPECT_TRUE(w["payload"].as_object()["streams"].as_array().empty());
  EXPECT_EQ(w["provOk"], true);
}

TEST_F(PublisherTest, AdvertiseWithoutPeersGoesToAllAndUnsignedHasNoProv) {
  auto p = connected();
  ASSERT_TRUE(p->advertise("", {{.id = "x"}}));
  // Two frames: the join request and one signal. The default ping interval of 30 s keeps pings out
  // of this count.
  ASSERT_TRUE(waitUntil([&] { return server_.received(p->selfID()).size() == 2; }));
  auto rx = server_.received(p->selfID());
  EXPECT_EQ(jsonString(rx[1], "target"), "all");
  // A viewer joining now gets the catalog, without "prov".
  server_.addViewer("v");
  ASSERT_TRUE(waitUntil([&] { return !ofType(server_.inbox("v"), "advertiseStreams").empty(); }));
  EXPECT_FALSE(ofType(server_.inbox("v"), "advertiseStreams")[0]["payload"].as_object().contains("prov"));

  p->close();
  // After close() the call reports an error instead of dropping the catalog silently.
  EXPECT_EQ(p->advertise("", {}).error().text, "not connected");
}

TEST_F(PublisherTest, InboundPayloadsAreDispatchedInOrder) {
  server_.addViewer("viewer-1");
  auto p = connected();
  const std::string self = p->selfID();
  // The payload is what the client should see after opening the envelope, while extra steers how
  // the server builds it: signing the relay, spoiling the IV or sealing with another network's
  // key.
  auto send = [&](const json::object& payload, json::object extra = {}) {
    server_.viewerSend("viewer-1", self, payload, std::move(extra));
  };
  // Two fallbacks at once: the stream is named under "stream" instead of "streamId", and the empty
  // originatingPeerId gives way to the sender, so the event reads "pull cam2 from viewer-1".
  send({{"type", "pullStream"}, {"stream", "cam2"}, {"originatingPeerId", ""}});
  send({{"type", "pullStream"}, {"originatingPeerId", "x"}});                      // no stream: dropped
  send({{"type", "pullStream"}, {"stream", std::string(kMaxStreamIDBytes + 1, 'c')}});  // too long: dropped
  send({{"type", "cotRelay"}, {"sdp", {{"type", "answer"}, {"sdp", "v=0"}}}});    // sdp wins
  send({{"candidate", {{"candidate", "candidate:1"}, {"sdpMid", "0"}}}});
  // Either spelling of the id key counts. The bare 5 and the numeric id are skipped without losing
  // their neighbours, which leaves r1 and r2.
  send({{"type", "advertiseStreams"}, {"streams", json::array{{{"id", "r1"}}, {{"ID", "r2"}}, 5, {{"id", 7}}}}});
  send({{"type", "cotRelay"}, {"cot", "<event uid='a' type='t'/>"}}, {{"signCot", true}});
  send({{"type", "cotRelay"}, {"cot", "<event uid='b'/>"}});
  send({{"type", "cotRelay"}, {"cot", ""}});                                     // empty: dropped
  send({{"type", 5}});
  send({{"type", "pullStream"}, {"streamId", "bad-iv"}}, {{"emptyIV", true}});
  // Sealed for another network, so it cannot be opened with this client's key and must leave no
  // event.
  send({{"type", "pullStream"}, {"streamId", "other-key"}},
       {{"sealWith", {{"network", "another"}, {"password", kTestPassword}}}});
  sync("viewer-1", self, "done");

  std::vector<std::string> want = {
      "pull cam2 from viewer-1",
      R"(signal viewer-1 {"type":"cotRelay","sdp":{"type":"answer","sdp":"v=0"}})",
      R"(signal viewer-1 {"candidate":{"candidate":"candidate:1","sdpMid":"0"}})",
      "cot <event uid='a' type='t'/> signed",
      "cot <event uid='b'/> unsigned",
      "pull done from viewer-1",
  };
  // Comparing the whole list checks the order as well as the absence of the frames that should be
  // dropped.
  EXPECT_EQ(in_.get(), want);
  EXPECT_EQ(in_.provOK, std::vector<std::string>{"ok"}) << "a relay signed by Node did not verify here";
  auto rec = p->receivedStreamIDs();
  std::sort(rec.begin(), rec.end());
  EXPECT_EQ(rec, (std::vector<std::string>{"r1", "r2"}));
}

// Every new id from the network used to stay for the life of the connection. Past the caps the
// longest-known ids go; once a peer was forgotten, catalogs go to every member at once, so a
// real peer among the forgotten still gets them.
TEST_F(PublisherTest, PeerAndStreamIDSetsKeepTheNewestUpToTheirCaps) {
  server_.addViewer("viewer-1");
  testing::LogCapture logs;
  CloudWSOptions o = options();
  // viewer-1 and ghost-0 to ghost-2 fill the four places, so ghost-3 already pushes viewer-1 out,
  // and ghost-16 to ghost-19 remain at the end.
  o.maxPeers = 4;
  o.maxReceivedStreams = 3;
  auto p = connected(o);
  const std::string self = p->selfID();
  ASSERT_EQ(p->peers(), std::vector<std::string>{"viewer-1"});
  for (int i = 0; i < 20; ++i)
    server_.ctl({{"cmd", "sendRaw"},
                {"conn", self},
                {"text", R"({"type":"peerJoined","peerId":"ghost-)" + std::to_string(i) + R"("})"}});
  // Each id held costs its length: ids longer than any the service or a stream uses are not kept.
  server_.ctl({{"cmd", "sendRaw"},
              {"conn", self},
              {"text", R"({"type":"peerJoined","peerId":")" + std::string(kMaxPeerIDBytes + 1, 'g') + R"("})"}});
  json::array streams;
  for (int i = 0; i < 10; ++i) streams.push_back(json::object{{"id", "s-" + std::to_string(i)}});
  // If this overlong id were kept, it would take one of the three places and push out s-8 once s-1
  // returns.
  streams.push_back(json::object{{"id", std::string(kMaxStreamIDBytes + 1, 's')}});
  server_.viewerSend("viewer-1", self, {{"type", "advertiseStreams"}, {"streams", streams}});
  // Re-advertised, s-1 is among the newest again.
  server_.viewerSend("viewer-1", self, {{"type", "advertiseStreams"}, {"streams", json::array{{{"id", "s-1"}}}}});
  sync("viewer-1", self, "after-the-flood");

  EXPECT_EQ(p->peers(), (std::vector<std::string>{"ghost-16", "ghost-17", "ghost-18", "ghost-19"}));
  // The first catalog leaves s-7, s-8 and s-9. s-1 was forgotten by then, so naming it again adds
  // it as the newest and s-7 goes.
  EXPECT_EQ(p->receivedStreamIDs(), (std::vector<std::string>{"s-1", "s-8", "s-9"}));
  size_t lines = 0;
  for (const auto& l : logs.lines()) lines += l.find("[CloudEgress] 4 peers known: the longest-known ones are forgotten") != std::string::npos;
  // 21 peers passed through four places, so 17 were forgotten, yet a single line may appear.
  EXPECT_EQ(lines, 1u) << "a flood at the cap is logged once a minute";

  ASSERT_TRUE(p->advertise("", {{.id = "cam-a", .sourceNode = "self", .status = ""}}));
  ASSERT_TRUE(waitUntil([&] { return ofType(server_.inbox("viewer-1"), "advertiseStreams").size() == 1; }))
      << "the forgotten peer got no catalog";
  std::vector<std::string> targets;
  for (const auto& m : server_.received(self))
    if (jsonString(m, "action") == "signal") targets.push_back(jsonString(m, "target"));
  // One frame to "all" in place of four addressed ones. The ghosts have no connection, so frames
  // addressed to the remembered peers would have reached nobody.
  EXPECT_EQ(targets, std::vector<std::string>{"all"});
}

TEST_F(PublisherTest, MalformedFramesNeverStopTheReadLoop) {
  server_.addViewer("viewer-1");
  testing::LogCapture logs;
  auto p = connected();
  const std::string self = p->selfID();
  // The samples fail at different depths: text that is not JSON, JSON that is not an object,
  // fields of the wrong type, envelopes that cannot be opened, and very deep nesting. The second
  // networkJoined must not replace the id given at the join, which the selfID() check below
  // confirms.
  const std::string garbage[] = {
      "not json", "[1,2]", "", R"({"type":5})", R"({"notype":1})", R"({"type":"signal","data":"str"})",
      R"({"type":"signal","data":{"iv":"AAAA","ct":"!!!"}})", R"({"type":"signal","sender":1,"data":{}})",
      R"({"type":"networkJoined","selfConnectionId":"hijack"})", R"({"type":"signal","data":{"v":"x","iv":"AAAAAAAAAAAAAAAA","ct":"AAAAAAAAAAAAAAAAAAAAAAAA"}})",
      std::string(5000, '{'),
  };
  for (const auto& g : garbage) server_.ctl({{"cmd", "sendRaw"}, {"conn", self}, {"text", g}});
  server_.ctl({{"cmd", "sendRaw"}, {"conn", self}, {"binaryBase64", "AAEC//79"}});
  server_.ctl({{"cmd", "sendRaw"}, {"conn", self}, {"binaryBase64", "eyJ0eXBlIjoicGVlckpvaW5lZCIsInBlZXJJZCI6ImJpbiJ9"}});
  sync("viewer-1", self, "still-reading");
  EXPECT_EQ(p->selfID(), self);
  EXPECT_FALSE(p->disconnected());
  auto peers = p->peers();
  EXPECT_NE(std::find(peers.begin(), peers.end(), "bin"), peers.end()) << "binary JSON message was not read";
  EXPECT_FALSE(logs.contains("[CloudEgress]")) << "malformed frames must not be logged";
}

TEST_F(PublisherTest, OversizedFrameDropsTheConnectionOnce) {
  testing::LogCapture logs;
  CloudWSOptions o = options();
  o.dial.maxMessageBytes = 64 * 1024;
  auto p = connected(o);
  const std::string self = p->selfID();
  // The limit is inclusive: 65,536 bytes pass and 65,537 end the connection. If the first frame
  // were refused too, the close would look the same from here.
  server_.ctl({{"cmd", "sendBig"}, {"conn", self}, {"bytes", 64 * 1024}});  // at the limit: fine
  server_.ctl({{"cmd", "sendBig"}, {"conn", self}, {"bytes", 64 * 1024 + 1}});
  ASSERT_TRUE(waitUntil([&] { return p->disconnected(); })) << "oversized frame did not drop the connection";
  ASSERT_TRUE(waitUntil([&] { return !server_.conn(self)["open"].as_bool(); }));
  // 1009 is the WebSocket close code for a message too big to process, so the client told the
  // server why it left.
  EXPECT_EQ(server_.conn(self)["closeCode"].to_number<int64_t>(), 1009);
  EXPECT_EQ(p->sendControl("all", "{}").error().text, "not connected");
  auto lost = [&] {
    int n = 0;
    for (const auto& l : logs.lines()) n += l.find("[CloudEgress] signaling connection lost (") != std::string::npos;
    return n;
  };
  // The line is written just after the connection is marked gone.
  ASSERT_TRUE(waitUntil([&] { return lost() >= 1; }));
  EXPECT_EQ(lost(), 1);
}

TEST_F(PublisherTest, ServerDropIsLoggedOnceAndCloseIsQuiet) {
  {
    testing::LogCapture logs;
    auto p = connected();
    server_.ctl({{"cmd", "drop"}, {"conn", p->selfID()}});
    ASSERT_TRUE(waitUntil([&] { return p->disconnected(); })) << "dropped connection not noticed";
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[CloudEgress] signaling connection lost ("); }));
    EXPECT_TRUE(logs.contains(" — reconnecting"));
    EXPECT_EQ(p->sendPull("all", "x").error().text, "not connected");
    // Closing a connection that is already lost still succeeds, so an owner can call close()
    // without checking first.
    EXPECT_TRUE(p->close());
  }
  {
    // A capture of its own, so that the loss reported in the first block cannot fail the check for
    // silence here.
    testing::LogCapture logs;
    auto p = connected();
    const std::string self = p->selfID();
    EXPECT_TRUE(p->close());
    EXPECT_TRUE(p->disconnected());
    ASSERT_TRUE(waitUntil([&] { return !server_.conn(self)["open"].as_bool(); }));
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(server_.conn(self)["closeCode"].to_number<int64_t>(), 1000);
    EXPECT_EQ(p->sendCotRelay("<event/>").error().text, "not connected");
    // The check below is for a line that must not appear, so it has to wait until no thread of the
    // client can still write one.
    p.reset();  // joins the read loop
    EXPECT_FALSE(logs.contains("signaling connection lost"));
  }
}

TEST_F(PublisherTest, KeepsAliveAndSurvivesSilentReads) {
  server_.addViewer("viewer-1");
  CloudWSOptions o = options();
  // Pings come at twice the read time-out, so four of them take about 400 ms, and quiet gaps
  // between them outlast the 50 ms a read waits.
  o.pingInterval = 100ms;
  o.readTimeout = 50ms;
  auto p = connected(o);
  const std::string self = p->selfID();
  auto pings = [&] {
    int n = 0;
    for (const auto& m : server_.received(self)) n += json::serialize(m) == R"({"action":"ping"})";
    return n;
  };
  // Several read time-outs pass while waiting for the pings; the connection must stay.
  ASSERT_TRUE(waitUntil([&] { return pings() >= 4; })) << "keep-alive pings missing";
  EXPECT_FALSE(p->disconnected());
  // An unset disconnected() alone could hide a read loop that has stopped; a dispatched pull shows
  // it still reads.
  sync("viewer-1", self, "after-silence");
}

TEST_F(PublisherTest, SendsPullsControlAndCotRelays) {
  server_.addViewer("viewer-1");
  auto p = connected();
  p->setProducerIdentity(std::make_shared<ProducerIdentity>(testIdentity()));
  const std::string self = p->selfID();
  ASSERT_TRUE(p->sendPull("viewer-1", "cam<1>"));
  ASSERT_TRUE(p->sendControl("viewer-1", R"({"sdp":{"sdp":"v=0","type":"offer"}})"));
  const std::string cot = "<event version='2.0' uid='u1' type='a-f-G' time='2024-05-01T10:00:00Z'/>";
  ASSERT_TRUE(p->sendCotRelay(cot));
  // The three sends come from one thread, so the inbox holds them in that order and can be checked
  // by index.
  ASSERT_TRUE(waitUntil([&] { return server_.inbox("viewer-1").size() == 3; }));
  auto box = server_.inbox("viewer-1");
  EXPECT_EQ(json::serialize(box[0].as_object().at("payload")),
            R"({"originatingPeerId":")" + self + R"(","streamId":"cam<1>","type":"pullStream"})");
  EXPECT_EQ(jsonString(box[0], "from"), self);
  EXPECT_EQ(json::serialize(box[1].as_object().at("payload")), R"({"sdp":{"sdp":"v=0","type":"offer"}})");
  const auto& relay = box[2].as_object();
  EXPECT_EQ(jsonString(relay.at("payload"), "cot"), cot);
  EXPECT_EQ(relay.at("provOk"), true) << "Node could not verify the CoT relay signature";
}

TEST_F(PublisherTest, ConcurrentWritersNeverInterleaveFrames) {
  server_.addViewer("viewer-1");
  auto p = connected();
  constexpr int kThreads = 4, kEach = 50;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          JSONWriter w;
          // The number is unique per message because i stays below 1000: thread 2 at i = 7 sends
          // 2007. The 3000 bytes of padding make each frame long enough for overlapping writes to
          // show.
          w.beginObject().field("n", int64_t{t * 1000 + i}).field("pad", std::string(3000, 'p')).endObject();
          EXPECT_TRUE(p->sendControl("viewer-1", w.str()));
        }
      });
  }
  ASSERT_TRUE(waitUntil([&] { return server_.inbox("viewer-1").size() == kThreads * kEach; }, 20s))
      << "got " << server_.inbox("viewer-1").size();
  std::set<int64_t> seen;
  for (const auto& r : server_.inbox("viewer-1")) {
    // A frame mixed with another would not open, and its record would then lack the payload.
    ASSERT_TRUE(r.as_object().contains("payload")) << json::serialize(r);
    seen.insert(r.as_object().at("payload").as_object().at("n").to_number<int64_t>());
  }
  // 4 threads with 50 messages each make 200 distinct numbers. Together with the inbox size this
  // rules out both lost and repeated messages.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(PublisherTest, ConnectFailures) {
  {
    server_.setMode({{"refuse", true}});
    CloudWSPublisher p(server_.url(), kTestNetwork, kTestPassword, options());
    auto r = p.connect(2s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("dial: websocket handshake: ")) << r.error().text;
    // The mode belongs to the server, which the following blocks share, so it is put back before
    // the next client dials.
    server_.setMode({{"refuse", false}});
  }
  {
    server_.setMode({{"join", "never"}});
    CloudWSOptions o = options();
    // Shorter than the 700 ms join limit, so several reads time out during the join. They must not
    // end it early, which the elapsed time below checks.
    o.joinReadTimeout = 100ms;
    CloudWSPublisher p(server_.url(), kTestNetwork, kTestPassword, o);
    auto start = std::chrono::steady_clock::now();
    auto r = p.connect(700ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "timed out waiting for networkJoined");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
    server_.setMode({{"join", "normal"}});
  }
  // Just the start of each message is compared, because the text after a failed connect comes from
  // the system and may vary.
  const std::pair<std::string, std::string> bad[] = {
      {"ws://127.0.0.1:1/ws", "dial: connect 127.0.0.1:1: "},
      {"http://127.0.0.1/ws", "dial: bad scheme http"},
      {"ws:///ws", "dial: missing host"},
  };
  for (const auto& [url, prefix] : bad) {
    CloudWSPublisher p(url, kTestNetwork, kTestPassword, options());
    auto r = p.connect(1s);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().text.starts_with(prefix)) << r.error().text;
  }
}

class PublisherTLSTest : public PublisherTest {
 protected:
  // Switches both the server and the URLs of connected() to TLS; the rest of the fixture is used
  // unchanged.
  bool tls() const override { return true; }
};

TEST_F(PublisherTLSTest, VerifiesTheServiceCertificate) {
  server_.addViewer("viewer-1");
  auto p = connected();
  ASSERT_FALSE(p->selfID().empty());
  sync("viewer-1", p->selfID(), "over-tls");
  ASSERT_TRUE(p->advertise("", {{.id = "cam"}}));
  ASSERT_TRUE(waitUntil([&] { return !ofType(server_.inbox("viewer-1"), "advertiseStreams").empty(); }));

  // Without the test CA the system store does not know the certificate.
  CloudWSOptions o = options();
  // The server and its certificate stay the same, so the missing CA is the one difference from the
  // client that connected above.
  o.dial.extraCAFile.clear();
  CloudWSPublisher untrusted(server_.url(true), kTestNetwork, kTestPassword, o);
  auto r = untrusted.connect(2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("dial: tls handshake: ")) << r.error().text;

  // Trusted certificate, but issued for 127.0.0.1 only.
  CloudWSPublisher wrongName("wss://localhost:" + std::to_string(server_.port()) + "/ws", kTestNetwork, kTestPassword, options());
  auto r2 = wrongName.connect(2s);
  ASSERT_FALSE(r2);
  // Failing at the handshake stage shows that localhost was reached and the CA alone was not
  // enough: the name dialled must match the certificate too.
  EXPECT_TRUE(r2.error().text.starts_with("dial: tls handshake: ")) << r2.error().text;
}

}  // namespace
}  // namespace velorand
