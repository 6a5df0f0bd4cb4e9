/*
 * Checks the canonical text, the signatures over it and the JSON object that carries them. Most
 * tests start from identity(), sign a short id list and then verify it with matching or altered
 * inputs. Node's crypto module serves as an independent Ed25519 implementation, so a mistake
 * shared by our signer and verifier would still show. Where node cannot be run, that comparison is
 * skipped.
 */
#include "crypto/provenance.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "crypto/encoding.h"

namespace velorand {
namespace {

// 64 hex digits, the 32 bytes the signer requires. The same text is handed to Node as its private
// key.
constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// Derives the public key from the seed and the origin from the public key, so the three agree as
// the strong check demands.
ProducerIdentity identity() {
  ProducerIdentity id;
  id.seedHex = kSeed;
  id.pubHex = publicKeyHexOfSeed(kSeed).value();
  id.origin = producerIDFromPublicKey(id.pubHex).value();
  return id;
}

// Ed25519 from Node's crypto module: signs with a raw seed, verifies with a raw public key.
constexpr const char* kNodeEd25519 = R"JS(
const c = require('crypto');
const [op, keyHex, msg, sigHex] = process.argv.slice(1);
if (op === 'sign') {
  const key = c.createPrivateKey({key: Buffer.from('302e020100300506032b657004220420' + keyHex, 'hex'), format: 'der', type: 'pkcs8'});
  process.stdout.write(c.sign(null, Buffer.from(msg), key).toString('hex'));
} else {
  const key = c.createPublicKey({key: Buffer.from('302a300506032b6570032100' + keyHex, 'hex'), format: 'der', type: 'spki'});
  process.stdout.write(String(c.verify(null, Buffer.from(msg), key, Buffer.from(sigHex, 'hex'))));
}
)JS";

TEST(Provenance, CanonicalStringDropsEmptiesAndDuplicatesAndSorts) {
  EXPECT_EQ(canonicalAdvertisement("0123456789abcdef0123456789abcdef", 42, {"cam2", "cam1", "", "cam2"}),
            "vrprov/v1|0123456789abcdef0123456789abcdef|42|cam1,cam2");
  EXPECT_EQ(canonicalAdvertisement("o", 1, {"b", "a", "b", ""}), canonicalAdvertisement("o", 1, {"a", "b"}));
  // An empty list still leaves the last separator in place, and a negative time keeps its sign.
  EXPECT_EQ(canonicalAdvertisement("O", -5, {}), "vrprov/v1|O|-5|");
  EXPECT_EQ(canonicalAdvertisement("o", 0, {"", ""}), "vrprov/v1|o|0|");
  EXPECT_EQ(canonicalAdvertisement("o", 0, {"b", "B", "a"}), "vrprov/v1|o|0|B,a,b");  // byte order
}

TEST(Provenance, SignaturesAgreeWithNode) {
  if (!runProcess({"node", "--version"})) GTEST_SKIP() << "node not installed";
  auto id = identity();
  const std::vector<std::string> ids = {"cam1", "cam2"};
  std::string msg = canonicalAdvertisement(id.origin, 1714557600000, ids);
  auto ours = signAdvertisementEd25519(id.seedHex, id.origin, 1714557600000, ids);
  ASSERT_TRUE(ours) << ours.error().text;
  EXPECT_EQ(ours->size(), 128u);

  // With -e, node puts the extra arguments at process.argv[1] onwards, which is why the script
  // slices from 1: op is "sign", keyHex the seed and msg the text.
  auto theirs = runProcess({"node", "-e", kNodeEd25519, "sign", kSeed, msg});
  ASSERT_TRUE(theirs) << theirs.error().text;
  EXPECT_EQ(*ours, theirs->output);  // Ed25519 is deterministic
  auto ok = runProcess({"node", "-e", kNodeEd25519, "verify", id.pubHex, msg, *ours});
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->output, "true");

  // A signature Node made over a text of our choosing verifies here.
  auto other = runProcess({"node", "-e", kNodeEd25519, "sign", kSeed, canonicalAdvertisement(id.origin, 7, {"x"})});
  ASSERT_TRUE(other);
  // Time and clock are both 7, so the distance is 0 and passes even a window of 0.
  EXPECT_TRUE(verifyAdvertisementStrong(id.pubHex, other->output, id.origin, 7, 7, 0, {"x"}));
}

TEST(Provenance, SkewWindowIsInclusiveBothWays) {
  auto id = identity();
  const int64_t t = 1'700'000'000'000, skew = 300'000;
  auto sig = signAdvertisementEd25519(id.seedHex, id.origin, t, {"d"}).value();
  // At t + skew the distance is 300000, equal to the window, and passes; one millisecond further
  // it is 300001 and fails. The same holds before t.
  const std::pair<int64_t, bool> cases[] = {
      {t, true}, {t + skew, true}, {t - skew, true}, {t + skew + 1, false}, {t - skew - 1, false},
  };
  for (auto [now, want] : cases)
    EXPECT_EQ(verifyAdvertisementEd25519(id.pubHex, sig, id.origin, t, now, skew, {"d"}), want) << now - t;
  // Extreme values must not overflow into a pass.
  EXPECT_FALSE(verifyAdvertisementEd25519(id.pubHex, sig, id.origin, t, INT64_MIN, skew, {"d"}));
  // The distance here is 2^64 - 1, the largest uint64_t, which still exceeds the widest possible
  // window of 2^63 - 1.
  EXPECT_FALSE(verifyAdvertisementEd25519(id.pubHex, sig, id.origin, INT64_MAX, INT64_MIN, INT64_MAX, {"d"}));
}

TEST(Provenance, AnyChangedInputFailsVerification) {
  auto id = identity();
  const int64_t t = 1000;
  std::string sig = signAdvertisementEd25519(id.seedHex, id.origin, t, {"digest"}).value();
  std::string otherPub = publicKeyHexOfSeed(std::string(64, '1')).value();
  std::string flipped = sig;
  // Swaps one hex digit for another valid one, so the signature still decodes to 64 bytes and the
  // refusal has to come from the Ed25519 check, not from parsing.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  // weak is the answer expected of verifyAdvertisementEd25519, strong that of
  // verifyAdvertisementStrong. The rows expect the same from both; the cases where they differ
  // follow the loop.
  struct Case {
    const char* what;
    std::string pub, sig, origin;
    int64_t issued;
    std::vector<std::string> ids;
    bool weak, strong;
  } cases[] = {
      {"valid", id.pubHex, sig, id.origin, t, {"digest"}, true, true},
      {"upper-case hex", toUpper(id.pubHex), toUpper(sig), id.origin, t, {"digest"}, true, true},
      {"other ids", id.pubHex, sig, id.origin, t, {"digest2"}, false, false},
      {"other time", id.pubHex, sig, id.origin, t + 1, {"digest"}, false, false},
      {"other origin", id.pubHex, sig, "0123", t, {"digest"}, false, false},
      {"flipped signature", id.pubHex, flipped, id.origin, t, {"digest"}, false, false},
      {"other key", otherPub, sig, id.origin, t, {"digest"}, false, false},
      {"short signature", id.pubHex, sig.substr(2), id.origin, t, {"digest"}, false, false},
      {"bad key hex", "zz" + id.pubHex.substr(2), sig, id.origin, t, {"digest"}, false, false},
      {"empty key", "", sig, id.origin, t, {"digest"}, false, false},
  };
  // The clock stays at t with a window of 10, so the "other time" row, 1 ms off, passes the skew
  // check and fails only because the signed text differs.
  for (const auto& c : cases) {
    EXPECT_EQ(verifyAdvertisementEd25519(c.pub, c.sig, c.origin, c.issued, t, 10, c.ids), c.weak) << c.what;
    EXPECT_EQ(verifyAdvertisementStrong(c.pub, c.sig, c.origin, c.issued, t, 10, c.ids), c.strong) << c.what;
  }

  // Signed honestly, but claiming an origin that is not the key's producer id.
  std::string fakeOrigin = "0123456789abcdef0123456789abcdef";
  std::string s2 = signAdvertisementEd25519(id.seedHex, fakeOrigin, t, {"digest"}).value();
  EXPECT_TRUE(verifyAdvertisementEd25519(id.pubHex, s2, fakeOrigin, t, t, 0, {"digest"}));
  EXPECT_FALSE(verifyAdvertisementStrong(id.pubHex, s2, fakeOrigin, t, t, 0, {"digest"}));
  // The upper-case origin is itself what gets signed, so the signature matches its text. The
  // refusal comes from comparing the origin with the producer id exactly, case included.
  std::string upperOrigin = toUpper(id.origin);
  std::string s3 = signAdvertisementEd25519(id.seedHex, upperOrigin, t, {"digest"}).value();
  EXPECT_FALSE(verifyAdvertisementStrong(id.pubHex, s3, upperOrigin, t, t, 0, {"digest"}));

  EXPECT_EQ(signAdvertisementEd25519("abc", id.origin, t, {}).error().text, "invalid ed25519 seed");
}

TEST(Provenance, ProvObjectCarriesAVerifiableSignature) {
  auto id = identity();
  auto p = buildProv(id, 1234, {"d1"});
  ASSERT_TRUE(p);
  JSONWriter w;
  writeJSON(w, *p);
  // Compares the whole text, so key order and the defaults of alg and v are pinned too.
  EXPECT_EQ(w.str(), R"({"alg":"Ed25519","issuedAtMs":1234,"origin":")" + id.origin + R"(","pub":")" + id.pubHex +
                         R"(","sig":")" + p->sig + R"(","v":1})");
  // Verifies from the object's own fields, but the ids must be supplied separately because the
  // object does not carry them.
  EXPECT_TRUE(verifyAdvertisementStrong(p->pub, p->sig, p->origin, p->issuedAtMs, 1234, 0, {"d1"}));

  // Only the seed is spoiled; the public key and origin stay valid, so the empty result is due to
  // signing.
  ProducerIdentity broken = id;
  broken.seedHex = "nope";
  EXPECT_FALSE(buildProv(broken, 1, {"d1"}));
}

}  // namespace
}  // namespace velorand
