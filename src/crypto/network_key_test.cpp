/*
 * Compares the network hash and the payload key with what the openssl command computes from the
 * same name and password, so a changed derivation shows up against an outside implementation. The
 * tool's output is reduced to plain lowercase hex before the comparison. These tests are skipped
 * where openssl cannot be run, while the last one uses only the project's own functions.
 */
#include "crypto/network_key.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/subprocess.h"
#include "crypto/encoding.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

bool haveOpenssl() { return runProcess({"openssl", "version"}).has_value(); }

// openssl prints MACs as upper-case hex and KDF output as colon-separated upper-case pairs.
std::string normaliseHex(std::string_view s) {
  std::string out;
  // std::tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char c : trimSpace(s))
    if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Pair {
  std::string name, pass;
};
const Pair kPairs[] = {
    {"mesh-alpha", "correct horse"},
    {"", "only-a-password"},
    {"only-a-name", ""},
    {"", ""},
    {"r\xc3\xa9seau \xe2\x9c\x93", "p\xc3\xa4ss\xe2\x80\xa8word"},  // UTF-8 bytes, no normalisation
};

TEST(NetworkHash, MatchesOpensslHmac) {
  if (!haveOpenssl()) GTEST_SKIP() << "openssl command not installed";
  testing::TempDir dir;
  for (const auto& p : kPairs) {
    // The name goes in through a file and the password as hex, so empty and non-ASCII values reach
    // openssl byte for byte.
    auto msg = dir.write("msg", p.name);
    auto r = runProcess({"openssl", "mac", "-digest", "SHA256", "-macopt", "hexkey:" + hexEncode(p.pass), "-in",
                         msg.string(), "HMAC"});
    ASSERT_TRUE(r) << r.error().text;
    std::string ours = networkHash(p.name, p.pass);
    EXPECT_EQ(ours, normaliseHex(r->output)) << p.name << "/" << p.pass;
    EXPECT_EQ(ours.size(), 64u);
    EXPECT_EQ(ours.find_first_not_of("0123456789abcdef"), std::string::npos) << ours;
  }
  // The password is the HMAC key and the name its message, so swapping them must change the
  // result.
  EXPECT_NE(networkHash("a", "b"), networkHash("b", "a"));
}

TEST(NetworkKeyGCM, MatchesOpensslPbkdf2WithHexHashAsSalt) {
  if (!haveOpenssl()) GTEST_SKIP() << "openssl command not installed";
  // An ordinary pair, the one with both parts empty and the non-ASCII one. Each costs 210000
  // rounds here and again in openssl.
  for (const auto& p : {kPairs[0], kPairs[3], kPairs[4]}) {
    auto key = networkKeyGCM(p.name, p.pass);
    ASSERT_TRUE(key) << key.error().text;
    ASSERT_EQ(key->size(), 32u);
    // The salt is the 64-character hex text itself, not the 32 bytes it encodes. It is therefore
    // hex-encoded once more, to 128 characters, for the hexsalt option.
    std::string salt = networkHash(p.name, p.pass);
    auto r = runProcess({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                         "hexpass:" + hexEncode(p.pass), "-kdfopt", "hexsalt:" + hexEncode(salt), "-kdfopt",
                         "iter:210000", "PBKDF2"});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(hexEncode(*key), normaliseHex(r->output)) << p.name << "/" << p.pass;
  }
}

TEST(NetworkKeyGCM, PasswordChangesKeyAndHash) {
  auto a = networkKeyGCM("mesh", "one");
  auto b = networkKeyGCM("mesh", "two");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(networkHash("mesh", "one"), networkHash("mesh", "two"));
}

}  // namespace
}  // namespace velorand
