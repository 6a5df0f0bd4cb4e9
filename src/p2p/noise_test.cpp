#include "p2p/noise.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "crypto/encoding.h"
#include "p2p/stream_pair_test_util.h"

namespace velorand::p2p {
namespace {

// A fixed seed makes the identity, its signatures and its peer id the same on every run, which the
// hex comparisons below depend on.
Ed25519Identity seedOnes() {
  std::array<uint8_t, 32> seed;
  seed.fill(1);
  return *Ed25519Identity::fromSeed(seed);
}

TEST(NoisePayload, MatchesTheReferenceVectors) {
  std::array<uint8_t, 32> priv;
  priv.fill(2);
  auto st = X25519KeyPair::fromPrivate(priv);
  ASSERT_TRUE(st);
  EXPECT_EQ(hexEncode(st->pub), "ce8d3ad1ccb633ec7b70c17814a5c76ecd029685050d344745ba05870e587d59");
  auto id = seedOnes();
  auto withExt = makeNoisePayload(id, st->pub, {"/yamux/1.0.0"});
  ASSERT_TRUE(withExt);
  EXPECT_EQ(hexEncode(withExt->identitySig),
            "6fbad3f6586c9756c8d126a01638f134d243fdee3ec96d59b7d5a98c133eccc38d6e018e3ef708ba0b9b8919a7ede6c398cf3a8aca"
            "2064ef9c8243ec78dc440b");
  const std::string noExt =
      "0a24080112208a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c12406fbad3f6586c9756c8d126a016"
      "38f134d243fdee3ec96d59b7d5a98c133eccc38d6e018e3ef708ba0b9b8919a7ede6c398cf3a8aca2064ef9c8243ec78dc440b";
  // The muxer list is encoded after the key and the signature, so the expected bytes are the plain
  // payload plus a suffix. With no muxers the suffix is absent altogether.
  EXPECT_EQ(hexEncode(encodeNoisePayload(*withExt)), noExt + "220e120c2f79616d75782f312e302e30");
  auto plain = makeNoisePayload(id, st->pub, {});
  EXPECT_EQ(hexEncode(encodeNoisePayload(*plain)), noExt);

  auto decoded = decodeNoisePayload(hexBytes(noExt + "220e120c2f79616d75782f312e302e30"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->streamMuxers, std::vector<std::string>{"/yamux/1.0.0"});
  auto peer = verifyNoisePayload(*decoded, st->pub);
  ASSERT_TRUE(peer) << peer.error().text;
  EXPECT_EQ(peer->text(), "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5");
}

TEST(NoisePayload, RejectsSignaturesOverAnotherKeyAndBrokenPayloads) {
  auto id = seedOnes();
  auto a = X25519KeyPair::generate();
  auto b = X25519KeyPair::generate();
  auto p = makeNoisePayload(id, a->pub, {});
  EXPECT_FALSE(verifyNoisePayload(*p, b->pub));
  auto flipped = *p;
  flipped.identitySig[10] ^= 1;
  EXPECT_FALSE(verifyNoisePayload(flipped, a->pub));
  auto shortKey = *p;
  shortKey.identityKey.pop_back();
  EXPECT_FALSE(verifyNoisePayload(shortKey, a->pub));
  auto rsa = *p;
  rsa.identityKey[1] = 0;  // KeyType RSA
  EXPECT_FALSE(verifyNoisePayload(rsa, a->pub));
  EXPECT_FALSE(decodeNoisePayload(hexBytes("0a05")));
}

struct Sides {
  Result<NoiseHandshakeResult> initiator, responder;
};

Sides handshake(std::optional<PeerID> expect = std::nullopt) {
  auto [a, b] = makeStreamPair();
  auto ida = *Ed25519Identity::generate();
  auto idb = *Ed25519Identity::generate();
  auto fut = std::async(std::launch::async, [&] { return runNoiseHandshake(b, false, idb, std::nullopt, {"/yamux/1.0.0"}); });
  auto ini = runNoiseHandshake(a, true, ida, expect.value_or(idb.peerID()), {"/yamux/1.0.0"});
  if (!ini) a.shutdown();
  auto resp = fut.get();
  if (ini && resp) {
    EXPECT_EQ(ini->remotePeer, idb.peerID());
    EXPECT_EQ(resp->remotePeer, ida.peerID());
    // The transport works both ways, also across the 65519-byte chunk boundary.
    Bytes big(70000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    auto w = std::async(std::launch::async, [&] { return ini->session->writeAll(big); });
    Bytes got(big.size());
    EXPECT_TRUE(readExact(*resp->session, got));
    EXPECT_TRUE(w.get());
    EXPECT_EQ(got, big);
    EXPECT_TRUE(resp->session->writeAll(bytesOf("pong")));
    Bytes four(4);
    EXPECT_TRUE(readExact(*ini->session, four));
    EXPECT_EQ(textOf(four), "pong");
  }
  return {std::move(ini), std::move(resp)};
}

TEST(NoiseHandshake, TwoSidesAgreeAndProveTheirIds) {
  auto s = handshake();
  ASSERT_TRUE(s.initiator) << s.initiator.error().text;
  ASSERT_TRUE(s.responder) << s.responder.error().text;
  EXPECT_EQ(s.initiator->remoteMuxers, std::vector<std::string>{"/yamux/1.0.0"});
}

TEST(NoiseHandshake, DialerRejectsAnUnexpectedPeer) {
  auto other = Ed25519Identity::generate()->peerID();
  auto s = handshake(other);
  ASSERT_FALSE(s.initiator);
  EXPECT_NE(s.initiator.error().text.find("does not match"), std::string::npos);
  EXPECT_FALSE(s.responder);
}

TEST(NoiseHandshake, MalformedMessagesFail) {
  struct Case {
    const char* name;
    Bytes frames;  // what a hostile initiator sends
  };
  // The prefix 0x0010 announces 16 bytes and 16 follow, so the framing is right but the message is
  // too short for a 32-byte ephemeral key.
  Bytes shortA{0x00, 0x10};
  shortA.resize(2 + 16, 1);
  // Announces 65535 bytes and delivers three; the shutdown below then ends the read.
  Bytes lengthOnly{0xff, 0xff, 1, 2, 3};
  for (const auto& c : std::vector<Case>{{"message A of 16 bytes", shortA}, {"frame cut short", lengthOnly}}) {
    auto [a, b] = makeStreamPair();
    ASSERT_TRUE(a.writeAll(c.frames));
    a.shutdown();
    auto r = runNoiseHandshake(b, false, *Ed25519Identity::generate(), std::nullopt, {});
    EXPECT_FALSE(r) << c.name;
  }
}

TEST(NoiseHandshake, ResponderRejectsATamperedFinalMessage) {
  auto [a, b] = makeStreamPair();
  auto fut = std::async(std::launch::async,
                        [&] { return runNoiseHandshake(b, false, *Ed25519Identity::generate(), std::nullopt, {}); });
  NoiseXXHandshake hs(true, *X25519KeyPair::generate(), *X25519KeyPair::generate());
  // Puts the two-byte big-endian length in front: 300 bytes give 0x01 0x2c.
  auto frame = [](const Bytes& m) {
    Bytes out{static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
    out.insert(out.end(), m.begin(), m.end());
    return out;
  };
  ASSERT_TRUE(a.writeAll(frame(*hs.writeMessage({}))));
  uint8_t len[2];
  ASSERT_TRUE(readExact(a, len));
  Bytes msgB((len[0] << 8) | len[1]);
  ASSERT_TRUE(readExact(a, msgB));
  ASSERT_TRUE(hs.readMessage(msgB));
  // Byte 5 lies in the encrypted static key that opens the final message, so decryption has to
  // fail before the payload is looked at. The check on the error text tells the two failures
  // apart.
  auto c = *hs.writeMessage(bytesOf("garbage payload"));
  c[5] ^= 0x40;
  ASSERT_TRUE(a.writeAll(frame(c)));
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("decryption failed"), std::string::npos);
}

}  // namespace
}  // namespace velorand::p2p
