/*
 * Keeps a node's Ed25519 seed in a file and derives its public values from it. Loading reads the
 * file or, if there is none, stores a new random seed. Either way the hex text then passes through
 * the same steps, seed to public key to producer id, so a fresh key gets the same checks as an old
 * one. Nothing is cached, so each load goes back to the file.
 */
#include "crypto/producer_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/env.h"
#include "base/files.h"
#include "base/fd.h"
#include "base/strings.h"
#include "crypto/encoding.h"
#include "crypto/ossl.h"

namespace velorand {

namespace {

// Takes the errno value as an argument, so it is read before formatting can change it.
std::string sysErr(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}


Result<> writeNewKeyFile(const std::string& path, std::string_view content) {
  // O_EXCL: a file that appeared since we looked is somebody's key and must not be clobbered.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(sysErr("open", path, errno));
  size_t off = 0;
  // write may take fewer bytes than offered, so off advances by what was accepted. After EINTR the
  // same range is tried again.
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysErr("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  // Some write errors surface only at close, so its result counts too. The descriptor is released
  // first so that fd's destructor does not close it a second time.
  if (::close(fd.release()) != 0) return fail(sysErr("close", path, errno));
  return {};
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return hexEncode(std::span<const uint8_t>(md, len));
}

std::string defaultProducerKeyPath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::string(kProducerKeyFileName);
  return (exe.parent_path() / kProducerKeyFileName).string();
}

Result<std::string> publicKeyHexOfSeed(std::string_view seedHex) {
  auto seed = hexDecode(seedHex);
  if (!seed || seed->size() != 32) return fail("invalid ed25519 seed");
  ossl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(seed->data()), seed->size()));
  if (!key) return fail("invalid ed25519 seed");
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != 32) return fail("invalid ed25519 seed");
  return hexEncode(std::span<const uint8_t>(pub, len));
}

Result<std::string> producerIDFromPublicKey(std::string_view pubHex) {
  auto pub = hexDecode(pubHex);
  if (!pub || pub->size() != 32) return fail("invalid ed25519 public key");
  // 32 hex digits cover the first 16 of the digest's 32 bytes. Hashing the decoded key rather than
  // its text gives upper and lower case input the same id.
  return sha256Hex(*pub).substr(0, 32);
}

Result<ProducerIdentity> loadOrCreateProducerIdentity(const std::string& path, const Env& env) {
  std::string seedHex;
  // A seed file is 65 bytes; anything far larger is not one and need not be held in memory.
  auto content = env.files.read(path, (1 << 16) + 4096);
  if (!content) {
    // Only a missing file may lead to a new key. After any other error a key may still exist, and
    // replacing it would change the node's id.
    if (!content.error().is(ErrorCode::NotFound)) return fail(content.error().wrap("read producer key"));
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) != 1) return fail(Error("crypto/rand: no random bytes").wrap("generate producer key"));
    seedHex = hexEncode(std::span<const uint8_t>(seed, sizeof seed));
    // Wipes the raw seed bytes with a call the compiler does not drop, as it might a plain memset.
    OPENSSL_cleanse(seed, sizeof seed);
    // The seed is stored before any identity is returned, so a failed write never yields an id
    // that the next start could not reproduce.
    if (auto w = writeNewKeyFile(path, seedHex + "\n"); !w) return fail(w.error().wrap("write producer key"));
  } else {
    seedHex = std::string(trimSpace(*content));
  }
  auto pub = publicKeyHexOfSeed(seedHex);
  if (!pub) return fail(pub.error().wrap(fmt::format("producer key at {}", path)));
  auto origin = producerIDFromPublicKey(*pub);
  if (!origin) return fail(origin.error());
  return ProducerIdentity{std::move(seedHex), std::move(*pub), std::move(*origin)};
}

}  // namespace velorand
