/*
 * Seals byte strings with AES-GCM into a small record of text fields and opens them again, using
 * OpenSSL's EVP calls. Sealing draws a nonce, encrypts, puts the tag behind the ciphertext and
 * base64-encodes both. Opening undoes those steps and hands out plaintext only once the tag has
 * verified. Both directions choose the cipher from the key length, and failures come back as
 * Result errors.
 */
#include "crypto/gcm_envelope.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "crypto/encoding.h"
#include "crypto/ossl.h"

namespace velorand {

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// The key length alone selects the AES variant. EVP init takes a bare key pointer and reads as
// many bytes as the cipher needs, so the length has to be checked before any init call.
Result<const EVP_CIPHER*> newGCM(std::span<const uint8_t> key) {
  switch (key.size()) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  }
}

const unsigned char* ucp(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* ucp(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

void writeJSON(JSONWriter& w, const GCMEnvelope& env) {
  w.beginObject().field("v", env.v).field("alg", env.alg).field("iv", env.iv).field("ct", env.ct).endObject();
}

std::string toJSON(const GCMEnvelope& env) {
  JSONWriter w;
  writeJSON(w, env);
  return w.take();
}

Result<GCMEnvelope> gcmEnvelopeFromJSON(const boost::json::value& v) {
  if (!v.is_object()) return fail(fmt::format("envelope: want a JSON object, got {}", jsonKindName(v)));
  GCMEnvelope env;
  const JSONField fields[] = {{"v", &env.v}, {"alg", &env.alg}, {"iv", &env.iv}, {"ct", &env.ct}};
  if (auto r = decodeFields(v.as_object(), fields); !r) return fail(r.error().wrap("envelope"));
  return env;
}

Result<GCMEnvelope> encryptPayloadGCM(std::string_view plaintext, std::span<const uint8_t> key) {
  auto cipher = newGCM(key);
  if (!cipher) return fail(cipher.error());
  std::string nonce(kNonceSize, '\0');
  if (RAND_bytes(ucp(nonce), static_cast<int>(nonce.size())) != 1) return fail("crypto/rand: no random bytes");

  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("gcm: out of memory");
  // GCM ciphertext is as long as its plaintext: 11 bytes of text need 11 + 16 = 27 here, with the
  // tag starting at offset 11.
  std::string sealed(plaintext.size() + kTagSize, '\0');
  int n = 0, fin = 0;
  // The tag can be fetched only after EncryptFinal has finished the computation, so that call
  // comes last.
  if (EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, key.data(), ucp(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ucp(sealed), &n, ucp(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ucp(sealed) + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ucp(sealed) + plaintext.size()) != 1)
    return fail("gcm: seal failed");

  GCMEnvelope env;
  env.v = 1;
  env.alg = "A256GCM";
  env.iv = base64Encode(nonce);
  env.ct = base64Encode(sealed);
  return env;
}

Result<std::string> decryptPayloadGCM(const GCMEnvelope& env, std::span<const uint8_t> key) {
  auto nonce = base64Decode(env.iv);
  if (!nonce) return fail(nonce.error());
  auto sealed = base64Decode(env.ct);
  if (!sealed) return fail(sealed.error());
  auto cipher = newGCM(key);
  if (!cipher) return fail(cipher.error());
  // The init call below is given no nonce length and reads GCM's default of 12 bytes, so any other
  // size must stop here.
  if (nonce->size() != kNonceSize) return fail(fmt::format("gcm: invalid nonce length {}", nonce->size()));
  // Keeps the subtraction below from wrapping around. Exactly 16 bytes passes and means an empty
  // plaintext.
  if (sealed->size() < kTagSize) return fail("cipher: message authentication failed");

  size_t ctLen = sealed->size() - kTagSize;
  std::string plain(ctLen, '\0');
  std::string tag = sealed->substr(ctLen);
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("gcm: out of memory");
  int n = 0, fin = 0;
  unsigned char scratch[16];
  // A tag-only envelope leaves plain with no room, so the output pointer is aimed at scratch
  // instead.
  unsigned char* out = ctLen ? ucp(plain) : scratch;
  // The expected tag must be set before DecryptFinal, which compares it. DecryptUpdate has by then
  // written unverified bytes into plain, so plain may be returned only after the whole chain
  // succeeds.
  if (EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, key.data(), ucp(*nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, ucp(*sealed), static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, ucp(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &fin) != 1)
    return fail("cipher: message authentication failed");
  return plain;
}

}  // namespace velorand
