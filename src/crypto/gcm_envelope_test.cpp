/*
 * Checks the envelope code against Node's crypto module in both directions, then pins down the
 * record's shape, the exact error texts for damaged input and the JSON reading rules. The Node
 * test runs a script in a subprocess, handing over key and plaintext as hex and the envelope
 * fields as base64, and is skipped where Node cannot be run. The other tests need no outside
 * program and work with fixed keys.
 */
#include "crypto/gcm_envelope.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "crypto/encoding.h"
#include "crypto/network_key.h"

namespace velorand {
namespace {

// AES-256-GCM from Node's crypto module, an implementation independent of ours.
constexpr const char* kNodeGCM = R"JS(
const c = require('crypto');
const [op, keyHex, a, b] = process.argv.slice(1);
const key = Buffer.from(keyHex, 'hex');
if (op === 'seal') {
  const iv = c.randomBytes(12);
  const ci = c.createCipheriv('aes-256-gcm', key, iv);
  const ct = Buffer.concat([ci.update(Buffer.from(a, 'hex')), ci.final(), ci.getAuthTag()]);
  process.stdout.write(JSON.stringify({v: 1, alg: 'A256GCM', iv: iv.toString('base64'), ct: ct.toString('base64')}));
} else {
  const iv = Buffer.from(a, 'base64'), all = Buffer.from(b, 'base64');
  const de = c.createDecipheriv('aes-256-gcm', key, iv);
  de.setAuthTag(all.subarray(all.length - 16));
  try {
    process.stdout.write(Buffer.concat([de.update(all.subarray(0, all.length - 16)), de.final()]).toString('hex'));
  } catch (e) { process.stdout.write('AUTHFAIL'); }
}
)JS";

bool haveNode() { return runProcess({"node", "--version"}).has_value(); }

// Fills 32 bytes with consecutive values, so testKey(7) holds 7 to 38. Another base gives another
// key, and every run sees the same ones.
KeyBytes testKey(uint8_t base) {
  KeyBytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(base + i);
  return k;
}

// The lengths run from nothing through less than one 16-byte block to many blocks. The 1000 NUL
// bytes before "tail" would expose code that stops at a terminator.
const std::string kPlaintexts[] = {"", "x", std::string("{\"type\":\"pullStream\",\"id\":\"cam1\"}"),
                                   std::string(1000, '\0') + "tail", std::string(4096, 'z')};

TEST(GCMEnvelope, NodeSealedOpensHereAndOursOpensInNode) {
  if (!haveNode()) GTEST_SKIP() << "node not installed";
  KeyBytes key = testKey(7);
  std::string keyHex = hexEncode(key);
  for (const auto& pt : kPlaintexts) {
    // The plaintext travels as hex because a process argument cannot carry NUL bytes.
    auto sealed = runProcess({"node", "-e", kNodeGCM, "seal", keyHex, hexEncode(pt)});
    ASSERT_TRUE(sealed) << sealed.error().text;
    auto json = parseJSON(sealed->output);
    ASSERT_TRUE(json) << sealed->output;
    auto env = gcmEnvelopeFromJSON(*json);
    ASSERT_TRUE(env) << env.error().text;
    auto opened = decryptPayloadGCM(*env, key);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(*opened, pt);

    auto ours = encryptPayloadGCM(pt, key);
    ASSERT_TRUE(ours) << ours.error().text;
    auto theirs = runProcess({"node", "-e", kNodeGCM, "open", keyHex, ours->iv, ours->ct});
    ASSERT_TRUE(theirs) << theirs.error().text;
    EXPECT_EQ(theirs->output, hexEncode(pt));

    // Node's final() throws when the tag does not match. The script turns that into AUTHFAIL, so a
    // rejected key can be told apart from a run that failed.
    auto wrong = runProcess({"node", "-e", kNodeGCM, "open", hexEncode(testKey(8)), ours->iv, ours->ct});
    ASSERT_TRUE(wrong) << wrong.error().text;
    EXPECT_EQ(wrong->output, "AUTHFAIL");
  }
}

TEST(GCMEnvelope, SealShapeAndFreshNonces) {
  KeyBytes key = testKey(1);
  auto a = encryptPayloadGCM("same text", key);
  auto b = encryptPayloadGCM("same text", key);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->v, 1);
  EXPECT_EQ(a->alg, "A256GCM");
  // 12 nonce bytes are 4 groups of 3, which gives 4 * 4 = 16 base64 characters without padding.
  EXPECT_EQ(a->iv.size(), 16u);
  // Key and plaintext are the same in both calls, so only the random nonce can make the results
  // differ.
  EXPECT_NE(a->iv, b->iv);
  EXPECT_NE(a->ct, b->ct);
  EXPECT_EQ(decryptPayloadGCM(*a, key).value(), "same text");
  EXPECT_EQ(decryptPayloadGCM(*b, key).value(), "same text");

  auto empty = encryptPayloadGCM("", key);
  ASSERT_TRUE(empty);
  // Nothing but the 16-byte tag: 5 full groups and a padded sixth make 6 * 4 = 24 characters.
  EXPECT_EQ(empty->ct.size(), 24u);
  EXPECT_EQ(decryptPayloadGCM(*empty, key).value(), "");

  // The first 25 characters end just inside the "iv" key. What follows is random, so only this
  // prefix, with its key order and lack of spaces, can be compared.
  EXPECT_EQ(toJSON(*empty).substr(0, 25), R"({"v":1,"alg":"A256GCM","i)");
}

// Neither field is fed to the cipher as additional authenticated data, so changing them does not
// disturb the tag.
TEST(GCMEnvelope, VersionAndAlgorithmAreNotExamined) {
  KeyBytes key = testKey(3);
  auto env = encryptPayloadGCM("payload", key);
  ASSERT_TRUE(env);
  env->v = 7;
  env->alg = "something-else";
  EXPECT_EQ(decryptPayloadGCM(*env, key).value(), "payload");
}

// Each case alters a copy of one good envelope, or swaps the key, and expects an exact error text.
// The texts depend on the order of checks when opening: base64 first, then key size, nonce length
// and finally the tag.
TEST(GCMEnvelope, TamperedOrMalformedEnvelopesFail) {
  KeyBytes key = testKey(5);
  auto good = encryptPayloadGCM("the catalog", key);
  ASSERT_TRUE(good);
  // Flips the lowest bit of one decoded byte and encodes again. The text stays valid base64, so
  // the failure has to come from authentication.
  auto flip = [](std::string b64, size_t byte) {
    std::string raw = base64Decode(b64).value();
    raw[byte] ^= 1;
    return base64Encode(raw);
  };
  struct Case {
    const char* what;
    GCMEnvelope env;
    KeyBytes key;
    std::string err;
  };
  GCMEnvelope e = *good;
  std::vector<Case> cases;
  cases.push_back({"other network's key", e, testKey(6), "cipher: message authentication failed"});
  // The comma expression first restores e from the good envelope, so damage from one case does not
  // carry over into the next.
  e = *good, e.iv = flip(e.iv, 0);
  cases.push_back({"nonce bit flipped", e, key, "cipher: message authentication failed"});
  e = *good, e.ct = flip(e.ct, 2);
  cases.push_back({"ciphertext bit flipped", e, key, "cipher: message authentication failed"});
  // "the catalog" is 11 bytes and seals to 27, so this flips index 26, the last tag byte, while
  // index 2 above lies in the ciphertext.
  e = *good, e.ct = flip(e.ct, base64Decode(good->ct)->size() - 1);
  cases.push_back({"tag bit flipped", e, key, "cipher: message authentication failed"});
  e = *good, e.ct = base64Encode("short");
  cases.push_back({"shorter than a tag", e, key, "cipher: message authentication failed"});
  e = *good, e.iv = "";
  cases.push_back({"empty nonce", e, key, "gcm: invalid nonce length 0"});
  e = *good, e.iv = base64Encode(std::string(16, 'n'));
  cases.push_back({"16-byte nonce", e, key, "gcm: invalid nonce length 16"});
  e = *good, e.iv = "!!!!";
  cases.push_back({"bad base64 nonce", e, key, "illegal base64 data at input byte 0"});
  // The 27 sealed bytes encode to 36 characters without padding. Dropping one leaves 35, so the
  // incomplete last group starts at 35 / 4 * 4 = 32, the offset expected in the error.
  e = *good, e.ct = good->ct.substr(1);
  cases.push_back({"bad base64 ciphertext", e, key, "illegal base64 data at input byte " + std::to_string(((good->ct.size() - 1) / 4) * 4)});
  cases.push_back({"empty key", *good, {}, "crypto/aes: invalid key size 0"});
  cases.push_back({"33-byte key", *good, KeyBytes(33), "crypto/aes: invalid key size 33"});
  for (const auto& c : cases) {
    auto r = decryptPayloadGCM(c.env, c.key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.err) << c.what;
  }
  auto sealNoKey = encryptPayloadGCM("x", KeyBytes{});
  ASSERT_FALSE(sealNoKey);
  EXPECT_EQ(sealNoKey.error().text, "crypto/aes: invalid key size 0");
}

TEST(GCMEnvelope, JSONReadingFollowsTheUsualRules) {
  // Key names match in either case and unknown keys are ignored. "x" is not valid base64, yet
  // reading succeeds because the fields are decoded only on opening.
  auto v = parseJSON(R"({"V":1,"ALG":"A256GCM","iv":"AAAAAAAAAAAAAAAA","ct":"x","extra":true})");
  ASSERT_TRUE(v);
  auto env = gcmEnvelopeFromJSON(*v);
  ASSERT_TRUE(env) << env.error().text;
  EXPECT_EQ(env->v, 1);
  EXPECT_EQ(env->alg, "A256GCM");
  EXPECT_EQ(env->iv, "AAAAAAAAAAAAAAAA");

  // The absent iv stays empty, and its zero length is then refused when opening.
  auto missing = gcmEnvelopeFromJSON(*parseJSON(R"({"v":1})"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(decryptPayloadGCM(*missing, testKey(0)));
  EXPECT_FALSE(gcmEnvelopeFromJSON(*parseJSON(R"({"iv":5})")));
  EXPECT_FALSE(gcmEnvelopeFromJSON(*parseJSON(R"([1])")));
}

}  // namespace
}  // namespace velorand
