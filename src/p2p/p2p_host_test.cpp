#include "p2p/p2p_host.h"

#include <gtest/gtest.h>

#include "p2p/multistream.h"
#include "testing/test_support.h"

namespace velorand::p2p {
namespace {

std::unique_ptr<P2PHost> startHost(std::stop_token st) {
  P2PHostOptions o;
  o.listenIp = "127.0.0.1";
  auto h = P2PHost::start(st, o);
  EXPECT_TRUE(h) << h.error().text;
  return std::move(*h);
}

TEST(P2PHost, DialsUpgradesAndServesStreamsPingAndIdentify) {
  std::stop_source stop;
  auto a = startHost(stop.get_token());
  auto b = startHost(stop.get_token());
  b->setStreamHandler("/echo/1", [](std::shared_ptr<YamuxStream> s, const PeerId&, std::stop_token) {
    std::array<uint8_t, 64> buf;
    while (auto n = s->readSome(buf)) {
      if (!s->writeAll(std::span(buf).first(*n))) break;
    }
    s->closeWrite();
  });
  std::atomic<int> upOnB{0};
  b->addPeerCallback([&](const PeerId& p, bool up) {
    if (up && p == a->id()) ++upOnB;
  });
  ASSERT_TRUE(a->connect(b->id(), {"/ip4/127.0.0.1/tcp/" + std::to_string(b->port())}));
  ASSERT_TRUE(testing::waitUntil([&] { return upOnB == 1; })) << "b never saw a's connection";
  EXPECT_EQ(b->connectedPeers(), std::vector<PeerId>{a->id()});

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
  auto r = a->connect(c->id(), {"/ip4/127.0.0.1/tcp/" + std::to_string(b->port())});
  ASSERT_FALSE(r);
  EXPECT_TRUE(a->connectedPeers().empty());
}

TEST(P2PHost, GarbageAndStalledHandshakesDoNotDisturbOtherPeers) {
  std::stop_source stop;
  P2PHostOptions o;
  o.listenIp = "127.0.0.1";
  o.handshakeTimeout = std::chrono::milliseconds(300);
  auto b = P2PHost::start(stop.get_token(), o);
  ASSERT_TRUE(b);
  auto a = startHost(stop.get_token());
  std::vector<TcpStream> junk;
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
  EXPECT_EQ((*b)->connectedPeers(), std::vector<PeerId>{a->id()});
}

TEST(P2PHost, StopEndsEveryThread) {
  std::stop_source stop;
  auto a = startHost(stop.get_token());
  auto b = startHost(stop.get_token());
  ASSERT_TRUE(a->connect(b->id(), {"/ip4/127.0.0.1/tcp/" + std::to_string(b->port())}));
  stop.request_stop();
  a->close();
  b->close();
  EXPECT_TRUE(a->connectedPeers().empty());
  EXPECT_FALSE(a->connect(b->id(), {"/ip4/127.0.0.1/tcp/" + std::to_string(b->port())}));
}

}  // namespace
}  // namespace velorand::p2p
