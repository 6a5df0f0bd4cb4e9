/*
 * Checks the id code against fixed vectors, malformed input and a sign-and-verify round trip. The
 * fixed seed pins each stage from key to text, so a changed byte shows where it entered.
 */
#include "p2p/peer_id.h"

#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "p2p/stream_pair_test_util.h"

namespace velorand::p2p {
namespace {

TEST(PeerID, MatchesTheReferenceVectorForSeedOnes) {
  std::array<uint8_t, 32> seed;
  seed.fill(1);
  auto id = Ed25519Identity::fromSeed(seed);
  ASSERT_TRUE(id);
  EXPECT_EQ(hexEncode(id->publicKey()), "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c");
  EXPECT_EQ(hexEncode(id->publicKeyProto()), "080112208a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c");
  EXPECT_EQ(hexEncode(id->peerID().bytes()),
            "0024080112208a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c");
  EXPECT_EQ(id->peerID().text(), "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5");

  auto parsed = PeerID::fromText("12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, id->peerID());
  ASSERT_TRUE(parsed->inlinedEd25519());
  EXPECT_EQ(*parsed->inlinedEd25519(), id->publicKey());
}

TEST(PeerID, RejectsMalformedIds) {
  // Each fails at a different point: "" is too short, '0' is not in the alphabet, the cut id no
  // longer matches its length, "1111" declares length 0 with two bytes left, and "QmShort" decodes
  // to a first byte of 0xd2.
  for (const char* bad : {"", "0OIl", "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH", "1111", "QmShort"})
    EXPECT_FALSE(PeerID::fromText(bad)) << bad;
}

TEST(Base58, KeepsLeadingZeros) {
  Bytes in{0, 0, 1, 2, 255};
  auto back = base58Decode(base58Encode(in));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, in);
}

TEST(Ed25519, SignaturesVerifyOnlyForTheSignedMessage) {
  auto id = Ed25519Identity::generate();
  ASSERT_TRUE(id);
  auto sig = id->sign(bytesOf("hello"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ed25519Verify(id->publicKey(), bytesOf("hello"), *sig));
  EXPECT_FALSE(ed25519Verify(id->publicKey(), bytesOf("hellO"), *sig));
  // Refused by the length check, before OpenSSL is called.
  EXPECT_FALSE(ed25519Verify(id->publicKey(), bytesOf("hello"), std::span(*sig).first(63)));
}

}  // namespace
}  // namespace velorand::p2p
