/*
 * Builds one text from an origin, a time and a set of ids, and signs or checks it with Ed25519
 * through OpenSSL. Signer and verifier both rebuild that text with canonicalAdvertisement, so a
 * change to its format breaks signatures made before. The strong check runs the plain one first,
 * then ties the origin to the key.
 */
#include "crypto/provenance.h"

#include <algorithm>

#include <openssl/evp.h>

#include "crypto/encoding.h"
#include "crypto/ossl.h"

namespace velorand {

namespace {
const unsigned char* ucp(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

std::string canonicalAdvertisement(std::string_view origin, int64_t issuedAtMs, const std::vector<std::string>& ids) {
  std::vector<std::string_view> list;
  list.reserve(ids.size());
  for (const auto& id : ids)
    if (!id.empty()) list.push_back(id);
  // unique drops only equal neighbours, so the sort must come first: cam2, cam1, cam2 becomes
  // cam1, cam2, cam2 and then cam1, cam2.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());

  std::string out = "vrprov/v1|";
  out += origin;
  out += '|';
  out += std::to_string(issuedAtMs);
  out += '|';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += list[i];
  }
  return out;
}

Result<std::string> signAdvertisementEd25519(std::string_view seedHex, std::string_view origin, int64_t issuedAtMs,
                                             const std::vector<std::string>& ids) {
  auto seed = hexDecode(seedHex);
  if (!seed || seed->size() != 32) return fail("invalid ed25519 seed");
  ossl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ucp(*seed), seed->size()));
  // The key object has its own copy by now. Wiping the decoded seed before the null check covers
  // that return as well.
  OPENSSL_cleanse(seed->data(), seed->size());
  if (!key) return fail("invalid ed25519 seed");
  std::string msg = canonicalAdvertisement(origin, issuedAtMs, ids);
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t sigLen = sizeof sig;
  // Ed25519 hashes internally, hence the null digest, and signs in a single call. sigLen goes in
  // as the buffer's capacity and comes back as the length written.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sigLen, ucp(msg), msg.size()) != 1 || sigLen != 64)
    return fail("ed25519: signing failed");
  return hexEncode(std::span<const uint8_t>(sig, sigLen));
}

bool verifyAdvertisementEd25519(std::string_view pubHex, std::string_view sigHex, std::string_view origin,
                                int64_t issuedAtMs, int64_t nowMs, int64_t maxSkewMs,
                                const std::vector<std::string>& ids) {
  // Computed in unsigned arithmetic so that extreme values cannot overflow.
  uint64_t dist = nowMs >= issuedAtMs ? static_cast<uint64_t>(nowMs) - static_cast<uint64_t>(issuedAtMs)
                                      : static_cast<uint64_t>(issuedAtMs) - static_cast<uint64_t>(nowMs);
  // A negative window is refused before the cast, which would turn -1 into the largest uint64_t.
  // The limit itself passes: a distance of 300 fits a window of 300.
  if (maxSkewMs < 0 || dist > static_cast<uint64_t>(maxSkewMs)) return false;
  auto pub = hexDecode(pubHex);
  if (!pub || pub->size() != 32) return false;
  auto sig = hexDecode(sigHex);
  if (!sig || sig->size() != 64) return false;
  ossl::Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, ucp(*pub), pub->size()));
  if (!key) return false;
  std::string msg = canonicalAdvertisement(origin, issuedAtMs, ids);
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  // Only 1 is success: a mismatch gives 0, and other errors may give a negative value, which would
  // read as true without the comparison.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), ucp(*sig), sig->size(), ucp(msg), msg.size()) == 1;
}

bool verifyAdvertisementStrong(std::string_view pubHex, std::string_view sigHex, std::string_view origin,
                               int64_t issuedAtMs, int64_t nowMs, int64_t maxSkewMs,
                               const std::vector<std::string>& ids) {
  if (!verifyAdvertisementEd25519(pubHex, sigHex, origin, issuedAtMs, nowMs, maxSkewMs, ids)) return false;
  auto id = producerIDFromPublicKey(pubHex);
  return id && *id == origin;
}

// The public key is copied from the identity, not derived from the seed, so the two must belong
// together or the signature will not verify.
std::optional<Prov> buildProv(const ProducerIdentity& id, int64_t issuedAtMs, const std::vector<std::string>& ids) {
  auto sig = signAdvertisementEd25519(id.seedHex, id.origin, issuedAtMs, ids);
  if (!sig) return std::nullopt;
  Prov p;
  p.issuedAtMs = issuedAtMs;
  p.origin = id.origin;
  p.pub = id.pubHex;
  p.sig = std::move(*sig);
  return p;
}

void writeJSON(JSONWriter& w, const Prov& p) {
  w.beginObject()
      .field("alg", p.alg)
      .field("issuedAtMs", p.issuedAtMs)
      .field("origin", p.origin)
      .field("pub", p.pub)
      .field("sig", p.sig)
      .field("v", p.v)
      .endObject();
}

}  // namespace velorand
