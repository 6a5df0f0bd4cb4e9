/*
 * Turns Ed25519 keys into peer ids and back, and signs and verifies with them. A seed yields the
 * public key, the key is wrapped in a small protobuf, and that protobuf behind a two-byte
 * multihash header is the id; base58 is its text form. Text from outside passes through
 * base58Decode and then fromBytes, which checks the header against the length. OpenSSL objects
 * live only for the call that needs them, so an identity holds plain bytes.
 */
#include "p2p/peer_id.h"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/ossl.h"

namespace velorand::p2p {
namespace {

constexpr std::string_view kB58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr size_t kMaxPeerIDBytes = 128;

using PkeyPtr = ossl::Pkey;
using MdCtxPtr = ossl::MdCtx;

}  // namespace

std::string base58Encode(std::span<const uint8_t> in) {
  // Leading zero bytes add nothing to the number, so they are counted here and written as one '1'
  // each. {0, 0, 1, 2, 255} is two zeros and 66303 = 19*58*58 + 41*58 + 9, giving "11LiA".
  size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;  // base 58, least significant first
  for (size_t i = zeros; i < in.size(); ++i) {
    int carry = in[i];
    // Multiplies the number so far by 256 and adds the new byte. A digit is at most 57, so the
    // carry stays within 255 and the int cannot overflow.
    for (auto& d : digits) {
      carry += d * 256;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kB58[*it];
  return out;
}

Result<Bytes> base58Decode(std::string_view text) {
  // Decoding time grows with the square of the length, so long input is refused first. The longest
  // id fromBytes takes, 128 bytes, needs at most 175 characters.
  if (text.size() > 256) return fail("base58 text too long");
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes;  // base 256, least significant first
  for (size_t i = ones; i < text.size(); ++i) {
    auto pos = kB58.find(text[i]);
    if (pos == std::string_view::npos) return fail("invalid base58 character");
    int carry = static_cast<int>(pos);
    // The reverse of the encoder's step: times 58 plus the new digit, with the carry never above
    // 57.
    for (auto& b : bytes) {
      carry += b * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

Result<PeerID> PeerID::fromBytes(std::span<const uint8_t> mh) {
  // Identity (0x00) or sha2-256 (0x12) multihash with a matching length.
  if (mh.size() < 2 || mh.size() > kMaxPeerIDBytes) return fail("invalid peer id length");
  if (mh[0] != 0x00 && mh[0] != 0x12) return fail("unsupported peer id multihash");
  auto len = readUvarint(mh.subspan(1), 2);
  // The declared length must cover exactly what follows it. An Ed25519 id has 38 bytes, and 38 - 1
  // - 1 = 36 = 0x24.
  if (!len || len->value != mh.size() - 1 - len->length) return fail("invalid peer id multihash length");
  if (mh[0] == 0x12 && len->value != 32) return fail("invalid peer id digest length");
  PeerID id;
  id.mh_.assign(mh.begin(), mh.end());
  return id;
}

std::strong_ordering PeerID::operator<=>(const PeerID& o) const {
  auto n = std::min(mh_.size(), o.mh_.size());
  for (size_t i = 0; i < n; ++i)
    if (mh_[i] != o.mh_[i]) return mh_[i] <=> o.mh_[i];
  // When one id is a prefix of the other the shorter sorts first, so an empty id comes before the
  // rest.
  return mh_.size() <=> o.mh_.size();
}

bool PeerID::operator==(const PeerID& o) const { return (*this <=> o) == 0; }

Result<PeerID> PeerID::fromText(std::string_view text) {
  auto b = base58Decode(text);
  if (!b) return fail(b.error());
  return fromBytes(*b);
}

PeerID PeerID::fromEd25519(std::span<const uint8_t, 32> pub) {
  PeerID id;
  auto proto = ed25519PublicKeyProto(pub);
  // The protobuf is 36 bytes, so its length fits a single varint byte, which inlinedEd25519 relies
  // on when it skips two bytes.
  id.mh_ = {0x00, static_cast<uint8_t>(proto.size())};
  id.mh_.insert(id.mh_.end(), proto.begin(), proto.end());
  return id;
}

std::optional<std::array<uint8_t, 32>> PeerID::inlinedEd25519() const {
  // A sha2-256 id holds only a digest, from which the key can't be recovered.
  if (mh_.size() < 2 || mh_[0] != 0x00) return std::nullopt;
  auto k = parseEd25519PublicKeyProto(std::span(mh_).subspan(2));
  if (!k) return std::nullopt;
  return *k;
}

Bytes ed25519PublicKeyProto(std::span<const uint8_t, 32> pub) {
  // These bytes become part of the peer id, so field order and encoding must not change: 08 01 12
  // 20, then the key.
  PbWriter w;
  w.varintField(1, 1);
  w.bytesField(2, pub);
  return w.take();
}

Result<std::array<uint8_t, 32>> parseEd25519PublicKeyProto(std::span<const uint8_t> proto) {
  PbReader r(proto);
  PbReader::Field f;
  std::optional<uint64_t> type;
  std::span<const uint8_t> data;
  bool haveData = false;
  while (r.next(f)) {
    // Other fields are passed over, and a repeated field replaces the earlier one.
    if (f.number == 1 && f.wireType == 0) type = f.varint;
    if (f.number == 2 && f.wireType == 2) {
      data = f.bytes;
      haveData = true;
    }
  }
  if (r.error()) return fail(r.error()->wrap("public key"));
  // Also true when the type field is absent, since an empty optional differs from 1.
  if (type != 1) return fail("unsupported public key type");
  if (!haveData || data.size() != 32) return fail("invalid ed25519 public key");
  std::array<uint8_t, 32> out;
  std::copy(data.begin(), data.end(), out.begin());
  return out;
}

bool ed25519Verify(std::span<const uint8_t, 32> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  if (sig.size() != 64) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // Ed25519 does its own hashing, so no digest is named and the message goes in whole, in one
  // call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // A mismatch gives 0 and an error may give a negative value, so only 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

Result<Ed25519Identity> Ed25519Identity::generate() {
  std::array<uint8_t, 32> seed;
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return fail("random source failed");
  return fromSeed(seed);
}

Result<Ed25519Identity> Ed25519Identity::fromSeed(std::span<const uint8_t, 32> seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail("invalid ed25519 seed");
  Ed25519Identity id;
  size_t len = id.pub_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), id.pub_.data(), &len) != 1 || len != 32)
    return fail("ed25519 public key unavailable");
  // The key object ends with this call; sign rebuilds it from the seed.
  std::copy(seed.begin(), seed.end(), id.seed_.begin());
  id.id_ = PeerID::fromEd25519(id.pub_);
  return id;
}

Result<std::array<uint8_t, 64>> Ed25519Identity::sign(std::span<const uint8_t> msg) const {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return fail("ed25519 key unavailable");
  std::array<uint8_t, 64> sig;
  // Goes in as the buffer's capacity and comes back as the signature's length.
  size_t len = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1 || len != 64)
    return fail("ed25519 signing failed");
  return sig;
}

}  // namespace velorand::p2p
