#include "p2p/p2p_host.h"

#include <gtest/gtest.h>

#include <future>

#include "p2p/multistream.h"
#include "p2p/noise.h"
#include "p2p/raw_remote_test_util.h"
#include "testing/test_support.h"

namespace velorand::p2p {
namespace {

std::unique_ptr<P2PHost> startHost(std::stop_token st) {
  P2PHostOptions o;
  o.listenIP = "127.0.0.1";
  auto h = P2PHost::start(st, o);
  EXPECT_TRUE(h) << h.error().text;
  return std::move(*h);
}

TEST(P2PHost, DialsUpgradesAndServesStreamsPingAndIdentify) {
  std::stop_source stop;
  auto a = startHost(stop.get_token());
  auto b = startHost(stop.get_token());
  b->setStreamHandler("/echo/1", [](std::shared_ptr<YamuxStream> s, const PeerID&, std::stop_token) {
    std::array<uint8_t, 64> buf;
    while (auto n = s->readSome(buf)) {
      if (!s->writeAll(std::span(buf).first(*n))) break;
    }
    s->closeWrite();
  });
  std::atomic<int> upOnB{0};
  b->addPeerCallback([&](const PeerID& p, bool up) {
    if (up && p == a->id()) ++upOnB;
  });
  ASSERT_TRUE(a->connect(b->id(), {"/ip4/127.0.0.1/tcp/" + std::to_string(b->port())}));
  ASSERT_TRUE(testing::waitUntil([&] { return upOnB == 1; })) << "b never saw a's connection";
  EXPECT_EQ(b->connectedPeers(), std::vector<PeerID>{a->id()});

  auto echo = a->newStream(b->id(), {"/nope/1", "/echo/1"});
  ASSERT_TRUE(echo) << echo.error().text;
  EXPECT_EQ(echo->protocol, "/echo/1");
  ASSERT_TRUE(echo->stream->writeAll(bytesOf("hi there")));
  Bytes got(8);
  ASSERT_TRUE(readExact(*echo->stream, got));
  EXPECT_EQ(textOf(got), "hi there");

  auto ping = a->newStream(b->id(), {std::string(kPingProtocol)});
  ASSERT_TRUE(ping);
  Bytes probe(32, 0x5a);
  ASSERT_TRUE(ping->stream->writeAll(probe));
  Bytes back(32);
  ASSERT_TRUE(readExact(*ping->stream, back));
  EXPECT_EQ(back, probe);

  auto id = a->newStream(b->id(), {std::string(kIdentifyProtocol)});
  ASSERT_TRUE(id);
  auto msg = readLengthPrefixed(*id->stream, 8192);
  ASSERT_TRUE(msg);
  bool sawKey = false, sawEcho = false;
  PbReader r(*msg);
  PbReader::Field f;
  while (r.next(f)) {
    if (f.number == 1) sawKey = Bytes(f.bytes.begin(), f.bytes.end()) == b->identity().publicKeyProto();
    if (f.number == 3 && textOf(f.bytes) == "/echo/1") sawEcho = true;
  }
  EXPECT_TRUE(sawKey);
  EXPECT_TRUE(sawEcho);
}

TEST(P2PHost, RefusesAPeerThatIsNotTheDialledOne) {
  std::stop_source stop;
  auto a = startHost(stop.get_token());
  auto b = startHost(stop.get_token());
  auto c = startHost(stop.get_token());
  // The address is b's but the expected id is c's. The TCP dial succeeds, and the mismatch shows
  // only once the Noise handshake has proved b's key.
  auto r = a->connect(c->id(), {"/ip4/127.0.0.1/tcp/" + std::to_string(b->port())});
  ASSERT_FALSE(r);
  EXPECT_TRUE(a->connectedPeers().empty());
}

TEST(P2PHost, GarbageAndStalledHandshakesDoNotDisturbOtherPeers) {
  std::stop_source stop;
  P2PHostOptions o;
  o.listenIP = "127.0.0.1";
  o.handshakeTimeout = std::chrono::milliseconds(300);
  auto b = P2PHost::start(stop.get_token(), o);
  ASSERT_TRUE(b);
  auto a = startHost(stop.get_token());
  std::vector<TCPStream> junk;
  for (int i = 0; i < 5; ++i) {
    auto fd = tcpDial("127.0.0.1", (*b)->port(), std::chrono::seconds(1));
    ASSERT_TRUE(fd);
    junk.emplace_back(std::move(*fd));
  }
  ASSERT_TRUE(junk[0].writeAll(bytesOf("GET / HTTP/1.1\r\n\r\n")));
  ASSERT_TRUE(junk[1].writeAll(encodeMultistreamLine("/multistream/1.0.0")));
  ASSERT_TRUE(junk[1].writeAll(encodeMultistreamLine("/noise")));
  ASSERT_TRUE(junk[1].writeAll(Bytes{0x00, 0x05, 1, 2, 3, 4, 5}));  // a 5-byte message A
  // junk[2..4] stall; the handshake timeout frees them.
  ASSERT_TRUE(a->connect((*b)->id(), {"/ip4/127.0.0.1/tcp/" + std::to_string((*b)->port())}));
  for (auto& j : junk) {
    std::array<uint8_t, 64> buf;
    Result<size_t> n;
    while ((n = j.readSome(buf))) {
    }
    EXPECT_EQ(n.error().text, "EOF");
  }
  EXPECT_EQ((*b)->connectedPeers(), std::vector<PeerID>{a->id()});
}

TEST(P2PHost, StopEndsEveryThread) {
  std::stop_source stop;
  auto a = startHost(stop.get_token());
  auto b = startHost(stop.get_token());
  ASSERT_TRUE(a->connect(b->id(), {"/ip4/127.0.0.1/tcp/" + std::to_string(b->port())}));
  // Both hosts share this source, so close() below runs on hosts that are already stopping and
  // must cope with that.
  stop.request_stop();
  a->close();
  b->close();
  EXPECT_TRUE(a->connectedPeers().empty());
  EXPECT_FALSE(a->connect(b->id(), {"/ip4/127.0.0.1/tcp/" + std::to_string(b->port())}));
}

struct BoundedHost {
  FakeClock clock;
  const Env env = testing::envWithClock(clock);
  std::stop_source stop;
  std::unique_ptr<P2PHost> host;
  explicit BoundedHost(std::function<void(P2PHostOptions&)> tweak = {}) {
    P2PHostOptions o;
    o.listenIP = "127.0.0.1";
    o.env = &env;
    o.sweepInterval = std::chrono::milliseconds(0);  // the test sweeps
    if (tweak) tweak(o);
    host = std::move(*P2PHost::start(stop.get_token(), o));
  }
  void after(std::chrono::milliseconds d) {
    clock.advance(d);
    host->sweep();
  }
};

TEST(P2PHostBounds, StreamsThatNeverNegotiateHoldNoThreadAndEndAtTheirDeadline) {
  BoundedHost b;
  auto id = *Ed25519Identity::generate();
  auto raw = RawRemote::dial(b.host->port(), b.host->id(), id);
  ASSERT_TRUE(raw) << raw.error().text;
  std::vector<std::shared_ptr<YamuxStream>> opened;
  // The default limits per connection and per peer are both 64, so 64 of these stay negotiating
  // and the rest are refused.
  for (int i = 0; i < 1000; ++i) {
    auto s = (*raw)->mux->openStream();
    ASSERT_TRUE(s);
    opened.push_back(*s);
  }
  // Half a negotiation on one of them: the header and no proposal.
  ASSERT_TRUE(opened[0]->writeAll(encodeMultistreamLine(kMultistreamHeader)));
  ASSERT_TRUE(testing::waitUntil([&] { return b.host->counts().negotiating == 64; }));
  EXPECT_EQ(b.host->counts().streamThreads, 0u);
  // The refused ones were reset at once; the others wait for their deadline.
  std::array<uint8_t, 64> buf;
  auto refused = opened[999]->readSome(buf);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text, "EOF");

  // Streams have 10 s to negotiate: at 9 s all 64 remain, at 11 s none do. The half-negotiated
  // stream goes too, so its header bought it no extra time.
  b.after(std::chrono::seconds(9));
  EXPECT_EQ(b.host->counts().negotiating, 64u);
  b.after(std::chrono::seconds(2));
  EXPECT_EQ(b.host->counts().negotiating, 0u);
  auto late = opened[1]->readSome(buf);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().text, "EOF");

  // The connection itself is still good for a stream that negotiates.
  auto ping = (*raw)->mux->openStream();
  ASSERT_TRUE(ping);
  // Needs one of the 64 slots the sweep has just freed; were they still held, this stream would be
  // refused as well.
  ASSERT_TRUE(multistreamSelect(**ping, {std::string(kPingProtocol)}));
  Bytes probe(32, 7), back(32);
  ASSERT_TRUE((*ping)->writeAll(probe));
  ASSERT_TRUE(readExact(**ping, back));
  EXPECT_EQ(back, probe);
}

TEST(P2PHostBounds, ConnectionsAreCappedPerPeerAndPerAddressAndIdleOnesAreClosed) {
  BoundedHost b([](P2PHostOptions& o) {
    o.maxConnectionsPerPeer = 2;
    o.maxConnectionsPerAddress = 4;
  });
  auto same = *Ed25519Identity::generate();
  std::vector<std::unique_ptr<RawRemote>> ok;
  for (int i = 0; i < 2; ++i) ok.push_back(std::move(*RawRemote::dial(b.host->port(), b.host->id(), same)));
  // A third connection of the same peer completes its handshake and is closed.
  auto third = RawRemote::dial(b.host->port(), b.host->id(), same);
  // The dial itself succeeds because the peer id is known only after the Noise handshake, so the
  // limit per peer can't be applied any earlier.
  ASSERT_TRUE(third);
  EXPECT_TRUE((*third)->closedByHost());
  // Two more peers fill the address's share; one more is refused before any handshake.
  for (int i = 0; i < 2; ++i) ok.push_back(std::move(*RawRemote::dial(b.host->port(), b.host->id(), *Ed25519Identity::generate())));
  // Three peers but four connections: the first identity holds two and is listed once.
  ASSERT_TRUE(testing::waitUntil([&] { return b.host->connectedPeers().size() == 3; }));
  EXPECT_FALSE(RawRemote::dial(b.host->port(), b.host->id(), *Ed25519Identity::generate()));
  EXPECT_EQ(b.host->counts().connections, 4u);

  // Connections without a stream go after a minute; one with a stream stays.
  auto held = ok[3]->mux->openStream();
  ASSERT_TRUE(held);
  ASSERT_TRUE(multistreamSelect(**held, {std::string(kPingProtocol)}));
  b.after(std::chrono::seconds(1));  // the sweeper notes the idle ones
  // Idle time counts from the sweep that first finds a connection without streams. The sweep at 1
  // s records it and the one at 62 s sees 61 s, past the 60 s limit. A single large jump would
  // only start the count.
  b.after(std::chrono::seconds(61));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ok[i]->closedByHost()) << i;
  ASSERT_TRUE(testing::waitUntil([&] { return b.host->counts().connections == 1; }));
  // The reader future not being ready means that its connection is still being read, so the open
  // ping stream kept it alive.
  EXPECT_EQ(ok[3]->reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // With the slots free again, the address may connect once more.
  EXPECT_TRUE(RawRemote::dial(b.host->port(), b.host->id(), *Ed25519Identity::generate()));
}

// A remote that stops reading once the host's socket to it is full: stopping the host,
// dropping the peer and closing its connection as idle must each end without waiting for it.
// The host's write deadline (30 s) is far longer than the test waits.
TEST(P2PHostBounds, StopDropAndIdleCloseDoNotWaitForAPeerThatStoppedReading) {
  struct Case {
    const char* name;
    std::function<void(BoundedHost&, const PeerID&)> act;
  };
  const std::vector<Case> cases{
      {"stop", [](BoundedHost& b, const PeerID&) { b.host->close(); }},
      {"drop", [](BoundedHost& b, const PeerID& peer) { b.host->disconnect(peer); }},
      {"idle close",
       [](BoundedHost& b, const PeerID&) {
         b.after(std::chrono::seconds(1));
         b.after(std::chrono::seconds(61));
       }},
  };
  for (const auto& c : cases) {
    BoundedHost b;
    auto id = *Ed25519Identity::generate();
    auto fd = tcpDialSmallWindow(b.host->port());
    ASSERT_TRUE(fd) << fd.error().text;
    auto raw = RawRemote::upgrade(std::move(*fd), b.host->id(), id, true, /*runReader=*/false);
    ASSERT_TRUE(raw) << raw.error().text;
    ASSERT_TRUE(testing::waitUntil([&] { return b.host->connectedPeers().size() == 1; })) << c.name;
    ASSERT_TRUE((*raw)->pingUntilTheHostStalls()) << c.name;
    auto done = std::async(std::launch::async, [&] { c.act(b, id.peerID()); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << " waited on the peer";
      continue;
    }
    EXPECT_TRUE(testing::waitUntil([&] { return b.host->counts().connections == 0; })) << c.name;
  }
}

// While a remote that stopped reading has the host's socket to it full, the host's shared
// threads go on: the sweeper resets that remote's late stream without waiting to send the
// reset, and the connection's reader, answering the remote, holds no lock that counts() or
// the sweeper need. The remote is dropped once it holds more answers than it may.
TEST(P2PHostBounds, TheSweeperAndTheReadersLockNeverWaitOnAPeerThatStoppedReading) {
  struct Case {
    const char* name;
    std::function<bool(RawRemote&)> stall;
  };
  const std::vector<Case> cases{
      {"a late stream reset by the sweeper",
       [](RawRemote& r) {
         auto syn = encodeYamuxHeader({YamuxType::WindowUpdate, KYamuxSyn, 1001, 0});  // never negotiated
         return r.secure->writeAll(syn) && r.pingUntilTheHostStalls();
       }},
      {"pings echoed on a stream", [](RawRemote& r) { return r.pingOnAStreamUntilTheHostStalls(); }},
  };
  for (const auto& c : cases) {
    BoundedHost b;
    auto fd = tcpDialSmallWindow(b.host->port());
    ASSERT_TRUE(fd) << fd.error().text;
    auto raw = RawRemote::upgrade(std::move(*fd), b.host->id(), *Ed25519Identity::generate(), true, false);
    ASSERT_TRUE(raw) << raw.error().text;
    ASSERT_TRUE(testing::waitUntil([&] { return b.host->connectedPeers().size() == 1; })) << c.name;
    ASSERT_TRUE(c.stall(**raw)) << c.name;
    auto done = std::async(std::launch::async, [&] {
      (void)b.host->counts();
      b.after(std::chrono::seconds(11));  // past the negotiation deadline
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the host waited on the peer";
      continue;
    }
    EXPECT_EQ(b.host->counts().negotiating, 0u) << c.name;
    EXPECT_TRUE(testing::waitUntil([&] { return b.host->counts().connections == 0; })) << c.name;
  }
}

// Answers a remote does not take wait for it, within their limit; a remote that takes none of
// them for the write deadline is dropped.
TEST(P2PHostBounds, APeerThatTakesNoneOfItsAnswersForTheWriteDeadlineIsDropped) {
  BoundedHost b([](P2PHostOptions& o) { o.writeTimeout = std::chrono::seconds(30); });
  auto fd = tcpDialSmallWindow(b.host->port());
  ASSERT_TRUE(fd) << fd.error().text;
  auto raw = RawRemote::upgrade(std::move(*fd), b.host->id(), *Ed25519Identity::generate(), true, false);
  ASSERT_TRUE(raw) << raw.error().text;
  ASSERT_TRUE(testing::waitUntil([&] { return b.host->connectedPeers().size() == 1; }));
  // Pings in small batches until their answers no longer fit in the sockets: what is queued
  // then is a few KiB, far inside the limit.
  Bytes batch;
  for (uint32_t i = 0; i < 256; ++i) {
    auto h = encodeYamuxHeader({YamuxType::Ping, KYamuxSyn, 0, i});
    batch.insert(batch.end(), h.begin(), h.end());
  }
  bool queued = false;
  for (int batches = 0; batches < 20000 && !queued; ++batches) {
    ASSERT_TRUE((*raw)->secure->writeAll(batch)) << "the host stopped reading after " << batches << " batches";
    queued = testing::waitUntil([&] { return b.host->counts().queuedBytes > 0; }, std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(queued) << "the host's socket never filled";
  b.after(std::chrono::seconds(1));
  b.after(std::chrono::seconds(29));
  EXPECT_EQ(b.host->counts().connections, 1u) << "dropped before the write deadline";
  b.after(std::chrono::seconds(2));
  EXPECT_TRUE(testing::waitUntil([&] { return b.host->counts().connections == 0; }));
}

TEST(P2PHostBounds, AHandshakeIsCutOffAtItsDeadlineHoweverSlowlyItTrickles) {
  BoundedHost b;
  auto fd = tcpDial("127.0.0.1", b.host->port(), std::chrono::seconds(1));
  ASSERT_TRUE(fd);
  TCPStream slow(std::move(*fd));
  ASSERT_TRUE(slow.writeAll(encodeMultistreamLine(kMultistreamHeader)));
  ASSERT_TRUE(testing::waitUntil([&] { return b.host->counts().connections == 1; }));
  b.after(std::chrono::seconds(5));
  ASSERT_TRUE(slow.writeAll(encodeMultistreamLine(kNoiseProtocolID)));  // progress, but not enough
  b.after(std::chrono::seconds(6));
  std::array<uint8_t, 256> buf;
  Result<size_t> n;
  while ((n = slow.readSome(buf))) {
  }
  EXPECT_EQ(n.error().text, "EOF");
  ASSERT_TRUE(testing::waitUntil([&] { return b.host->counts().connections == 0; }));
}

// Peers from before early muxer negotiation name no muxer in the Noise handshake; either side
// may be the old one.
TEST(P2PHost, AgreesOnYamuxWithMultistreamWhenTheHandshakeNamesNoMuxer) {
  std::stop_source stop;
  P2PHostOptions old;
  old.listenIP = "127.0.0.1";
  old.offerMuxerInHandshake = false;
  auto oldHost = std::move(*P2PHost::start(stop.get_token(), old));
  auto newHost = startHost(stop.get_token());
  for (auto [dialer, listener] : {std::pair{oldHost.get(), newHost.get()}, std::pair{newHost.get(), oldHost.get()}}) {
    ASSERT_TRUE(dialer->connect(listener->id(), {"/ip4/127.0.0.1/tcp/" + std::to_string(listener->port())}));
    auto ping = dialer->newStream(listener->id(), {std::string(kPingProtocol)});
    ASSERT_TRUE(ping) << ping.error().text;
    Bytes probe(32, 9), back(32);
    ASSERT_TRUE(ping->stream->writeAll(probe));
    ASSERT_TRUE(readExact(*ping->stream, back));
    EXPECT_EQ(back, probe);
    dialer->disconnect(listener->id());
    ASSERT_TRUE(testing::waitUntil(
        [&] { return dialer->connectedPeers().empty() && listener->connectedPeers().empty(); }));
  }
  auto raw = RawRemote::dial(newHost->port(), newHost->id(), *Ed25519Identity::generate(), false);
  EXPECT_TRUE(raw) << raw.error().text;
}

// Length-prefixed messages of an inbound stream reach their handler whole, however the bytes
// were cut into frames, in order, on the reader and without a thread.
TEST(P2PHost, MessageHandlersGetWholeMessagesFromArbitraryFrames) {
  BoundedHost b;
  std::mutex mu;
  std::vector<std::string> got;
  b.host->setMessageHandler("/msgs/1", 100, [&](const PeerID&, Bytes m) {
    std::lock_guard lk(mu);
    got.emplace_back(textOf(m));
  });
  auto raw = RawRemote::dial(b.host->port(), b.host->id(), *Ed25519Identity::generate());
  ASSERT_TRUE(raw);
  auto s = (*raw)->mux->openStream();
  ASSERT_TRUE(s);
  Bytes wire = encodeMultistreamLine(kMultistreamHeader);
  auto proposal = encodeMultistreamLine("/msgs/1");
  wire.insert(wire.end(), proposal.begin(), proposal.end());
  for (const std::string& m : std::vector<std::string>{"one", "", std::string(100, 'x'), "four"}) {
    appendUvarint(wire, m.size());
    wire.insert(wire.end(), m.begin(), m.end());
  }
  for (size_t i = 0; i < wire.size(); i += 7) ASSERT_TRUE((*s)->writeAll(std::span(wire).subspan(i, std::min<size_t>(7, wire.size() - i))));
  ASSERT_TRUE(testing::waitUntil([&] {
    std::lock_guard lk(mu);
    return got.size() == 4;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", std::string(100, 'x'), "four"}));
  EXPECT_EQ(b.host->counts().streamThreads, 0u);
  Bytes tooLong;
  appendUvarint(tooLong, 101);
  ASSERT_TRUE((*s)->writeAll(tooLong));
  std::array<uint8_t, 64> buf;
  Result<size_t> n;
  while ((n = (*s)->readSome(buf))) {
  }
  EXPECT_NE(n.error().text, "EOF");
}

TEST(P2PHostBounds, MessagesInTheMakingMeetTheirDeadlineAndTheirBudgetCutsTheLargestFirst) {
  constexpr size_t kMessage = 40000;
  BoundedHost b([](P2PHostOptions& o) {
    o.maxPartialBytes = 64 << 10;
    o.maxPartialBytesPerAddress = 48 << 10;
  });
  std::mutex mu;
  std::vector<size_t> got;
  b.host->setMessageHandler("/msgs/1", kMessage, [&](const PeerID&, Bytes m) {
    std::lock_guard lk(mu);
    got.push_back(m.size());
  });
  auto delivered = [&] {
    std::lock_guard lk(mu);
    return got.size();
  };
  // A message stream from a remote of its own address, and the bytes that begin a message.
  auto open = [&](const std::string& from) {
    auto raw = RawRemote::dial(b.host->port(), b.host->id(), *Ed25519Identity::generate(), true, "127.0.0.1", from);
    EXPECT_TRUE(raw) << raw.error().text;
    auto s = (*raw)->mux->openStream();
    EXPECT_TRUE(s);
    Bytes wire = encodeMultistreamLine(kMultistreamHeader);
    auto proposal = encodeMultistreamLine("/msgs/1");
    wire.insert(wire.end(), proposal.begin(), proposal.end());
    EXPECT_TRUE((*s)->writeAll(wire));
    return std::make_pair(std::move(*raw), *s);
  };
  auto begin = [](size_t length, size_t sent) {
    Bytes wire;
    appendUvarint(wire, length);
    wire.insert(wire.end(), sent, 'm');
    return wire;
  };
  auto held = [&] { return b.host->counts().partialBytes; };
  auto wasReset = [](YamuxStream& s) {
    std::array<uint8_t, 64> buf;
    Result<size_t> n;
    while ((n = s.readSome(buf))) {
    }
    return n.error().text != "EOF";
  };

  // Two remotes begin messages that together hold most of the budget: the larger goes.
  auto [rawA, a] = open("127.0.0.2");
  auto [rawB, b2] = open("127.0.0.3");
  ASSERT_TRUE(a->writeAll(begin(kMessage, 30000)));
  ASSERT_TRUE(testing::waitUntil([&] { return held() == 30003; })) << held();
  ASSERT_TRUE(b2->writeAll(begin(kMessage, 20000)));
  ASSERT_TRUE(testing::waitUntil([&] { return held() == 50006; })) << held();
  b.after(std::chrono::milliseconds(100));
  EXPECT_EQ(held(), 20003u);
  EXPECT_TRUE(wasReset(*a)) << "the largest message in the making was not cut";
  ASSERT_TRUE(b2->writeAll(Bytes(kMessage - 20000, 'm')));
  ASSERT_TRUE(testing::waitUntil([&] { return delivered() == 1; }));
  EXPECT_EQ(held(), 0u);

  // A message begun must be whole within its deadline.
  ASSERT_TRUE(b2->writeAll(begin(kMessage, 10)));
  ASSERT_TRUE(testing::waitUntil([&] { return held() == 13; })) << held();
  b.after(std::chrono::seconds(9));
  EXPECT_EQ(held(), 13u);
  b.after(std::chrono::seconds(1));
  EXPECT_EQ(held(), 0u);
  EXPECT_TRUE(wasReset(*b2)) << "a message begun ten seconds ago was kept";

  // A reader held back for want of room goes on once the largest is cut. D's whole message
  // fills the budget while C holds much of it; C's last bytes then find no room.
  auto [rawC, c] = open("127.0.0.4");
  auto [rawD, d] = open("127.0.0.5");
  ASSERT_TRUE(c->writeAll(begin(kMessage, 30000)));
  ASSERT_TRUE(testing::waitUntil([&] { return held() == 30003; })) << held();
  ASSERT_TRUE(d->writeAll(begin(kMessage, kMessage)));
  ASSERT_TRUE(testing::waitUntil([&] { return held() > 30003 + 30000; })) << held();
  const size_t heldBack = held();
  ASSERT_TRUE(c->writeAll(Bytes(kMessage - 30000, 'm')));
  ASSERT_TRUE(testing::waitUntil([&] { return b.host->counts().bufferedBytes >= kMessage - 30000; }))
      << b.host->counts().bufferedBytes;
  EXPECT_EQ(held(), heldBack) << "a reader took bytes past the budget";
  EXPECT_EQ(delivered(), 1u);
  b.after(std::chrono::milliseconds(100));
  ASSERT_TRUE(testing::waitUntil([&] { return delivered() == 2; })) << "the held-back reader never went on";
  EXPECT_TRUE(wasReset(*d));
  EXPECT_EQ(held(), 0u);
  EXPECT_TRUE(testing::waitUntil([&] { return b.host->counts().bufferedBytes == 0; }))
      << b.host->counts().bufferedBytes;
}

}  // namespace
}  // namespace velorand::p2p
