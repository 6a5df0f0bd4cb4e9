/*
 * Exercises the producer key from file to id: creation on first load, reuse afterwards, tolerance
 * for case and whitespace, and refusal of corrupt or unreadable files without touching them. Most
 * tests work on real files in a temporary directory, and one replaces the Env's read function to
 * prove where the seed comes from. Derived values are checked against a published test vector and,
 * where it can be run, the openssl command.
 */
#include "crypto/producer_identity.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "crypto/encoding.h"
#include "base/subprocess.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, so
// callers comparing against empty content cannot tell the two apart.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// RFC 8032 section 7.1, test 1.
constexpr const char* kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(ProducerIdentity, FirstLoadCreatesPrivateKeyFileThenReusesIt) {
  testing::TempDir dir;
  auto path = (dir.path() / "producer_ed25519.seed").string();
  auto first = loadOrCreateProducerIdentity(path);
  ASSERT_TRUE(first) << first.error().text;
  std::string content = slurp(path);
  // 64 hex digits for the 32-byte seed plus the closing newline.
  ASSERT_EQ(content.size(), 65u);
  EXPECT_EQ(content.back(), '\n');
  // The first character outside the lowercase hex set is at index 64, the newline, so all 64
  // before it are valid digits.
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(first->seedHex, content.substr(0, 64));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, which the mask removes before the permission bits are
  // compared.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A second load that made a new seed would change the public key, the id and the file, so all
  // three are compared with the first.
  auto second = loadOrCreateProducerIdentity(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pubHex, first->pubHex);
  EXPECT_EQ(second->origin, first->origin);
  EXPECT_EQ(slurp(path), content);
}

TEST(ProducerIdentity, KnownSeedInAnyCaseAndWithBlankLines) {
  testing::TempDir dir;
  // The second text is upper case with blank lines and spaces around it. Trimming drops the
  // whitespace but keeps the case, so seedHex differs between the rounds while the public key and
  // id do not.
  for (std::string text : {std::string(kSeed), "\n\n  " + toUpper(kSeed) + " \n\n"}) {
    auto path = dir.write("k", text);
    auto id = loadOrCreateProducerIdentity(path.string());
    ASSERT_TRUE(id) << id.error().text;
    EXPECT_EQ(id->pubHex, kPub);
    EXPECT_EQ(id->seedHex, std::string(trimSpace(text)));
    EXPECT_EQ(id->origin, sha256Hex(*hexDecode(kPub)).substr(0, 32));
  }
}

TEST(ProducerIdentity, CorruptOrUnreadableFilesAreReportedAndKept) {
  testing::TempDir dir;
  struct Case {
    // An existing but empty file counts as corrupt, not as missing, so no key is generated for it.
    // "abcd" decodes to 2 bytes, and the seed with "00" appended to 33 instead of 32.
    std::string name, content, err;
  } cases[] = {
      {"empty", "", "invalid ed25519 seed"},
      {"short", "abcd\n", "invalid ed25519 seed"},
      {"not-hex", std::string(64, 'g'), "invalid ed25519 seed"},
      {"too-long", std::string(kSeed) + "00", "invalid ed25519 seed"},
  };
  for (const auto& c : cases) {
    auto path = dir.write(c.name, c.content);
    auto r = loadOrCreateProducerIdentity(path.string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, "producer key at " + path.string() + ": " + c.err);
    EXPECT_EQ(slurp(path), c.content) << "file must be left untouched: " << c.name;
  }

  // A directory in place of the key file cannot be read and is not replaced.
  auto sub = dir.path() / "is-a-dir";
  std::filesystem::create_directory(sub);
  auto r = loadOrCreateProducerIdentity(sub.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("read producer key: ", 0), 0u) << r.error().text;
  EXPECT_TRUE(std::filesystem::is_directory(sub));

  // The read reports a missing file, so the loader goes on to create one. O_CREAT does not make
  // parent directories, so open fails and the error carries the "write" prefix.
  auto missingDir = (dir.path() / "no-such-dir" / "k").string();
  r = loadOrCreateProducerIdentity(missingDir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "write producer key: open " + missingDir + ": No such file or directory");
}

// The seed is read through the machine seam: a key the Env's files hold is used as it is, and a
// read that fails for any reason but a missing file creates nothing.
TEST(ProducerIdentity, TheSeedIsReadThroughTheEnvsFiles) {
  testing::TempDir dir;
  const auto path = (dir.path() / "k").string();
  Env env = Env::system();
  // Serves the seed from memory for this one path. Nothing exists on disk there, so getting the
  // known public key shows that the loader asked env.
  env.files.read = [&](const std::filesystem::path& p, size_t) -> Result<std::string> {
    if (p == path) return std::string(kSeed) + "\n";
    return fail(ErrorCode::NotFound, "open " + p.string() + ": no such file or directory");
  };
  auto id = loadOrCreateProducerIdentity(path, env);
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_EQ(id->pubHex, kPub);
  EXPECT_FALSE(std::filesystem::exists(path)) << "a seed that was read is never written";

  // This error carries no NotFound code, so the loader must return early instead of generating a
  // seed.
  env.files.read = [](const std::filesystem::path& p, size_t) -> Result<std::string> {
    return fail("read " + p.string() + ": input/output error");
  };
  auto r = loadOrCreateProducerIdentity(path, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "read producer key: read " + path + ": input/output error");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ProducerIdentity, KeyDerivationsRejectBadHex) {
  EXPECT_EQ(publicKeyHexOfSeed(kSeed).value(), kPub);
  // Nothing, one byte, non-hex characters and 63 digits, which is an odd length. Both functions
  // test decoding and size in one condition, so every input gives the same text.
  for (const char* bad : {"", "00", "zz", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f6"}) {
    EXPECT_EQ(publicKeyHexOfSeed(bad).error().text, "invalid ed25519 seed") << bad;
    EXPECT_EQ(producerIDFromPublicKey(bad).error().text, "invalid ed25519 public key") << bad;
  }
  // Upper-case hex decodes to the same 32 bytes, and the id is a hash of those bytes.
  auto id = producerIDFromPublicKey(toUpper(kPub));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(*id, producerIDFromPublicKey(kPub).value());
}

TEST(ProducerIdentity, PublicKeyAndIDMatchOpenssl) {
  if (!runProcess({"openssl", "version"})) GTEST_SKIP() << "openssl command not installed";
  testing::TempDir dir;
  // PKCS#8 wrapping of a raw Ed25519 seed, so the openssl command can load it.
  auto der = dir.write("k.der", *hexDecode(std::string("302e020100300506032b657004220420") + kSeed));
  auto r = runProcess({"openssl", "pkey", "-inform", "DER", "-in", der.string(), "-pubout", "-outform", "DER",
                       "-out", (dir.path() / "pub.der").string()});
  ASSERT_TRUE(r) << r.error().text;
  std::string spki = slurp(dir.path() / "pub.der");
  ASSERT_GE(spki.size(), 32u);
  // The DER output is a SubjectPublicKeyInfo structure, in which the raw Ed25519 key is the last
  // 32 bytes.
  std::string pubHex = hexEncode(spki.substr(spki.size() - 32));
  EXPECT_EQ(publicKeyHexOfSeed(kSeed).value(), pubHex);

  auto pubFile = dir.write("pub.raw", spki.substr(spki.size() - 32));
  // With -r the digest comes first on the line, so its first 32 characters are the leading 16
  // bytes of the hash, which is how the id is formed.
  auto dgst = runProcess({"openssl", "dgst", "-sha256", "-r", pubFile.string()});
  ASSERT_TRUE(dgst) << dgst.error().text;
  EXPECT_EQ(producerIDFromPublicKey(pubHex).value(), dgst->output.substr(0, 32));
}

// The link names the test binary itself here, so the expected directory is worked out at run time
// rather than written down.
TEST(ProducerIdentity, DefaultPathIsBesideTheExecutable) {
  auto exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(defaultProducerKeyPath(), (exeDir / "producer_ed25519.seed").string());
}

}  // namespace
}  // namespace velorand
