/*
 * Runs the Noise XX handshake over a ByteStream and then carries data as encrypted frames.
 * runNoiseHandshake makes fresh X25519 keys, signs the static one with the Ed25519 identity, and
 * passes three messages through NoiseXXHandshake, whose writeMessage and readMessage must
 * alternate in a fixed order. Both sides feed the same bytes and shared secrets into a running
 * hash, a chaining key and a cipher state, so a difference in content or order makes a later
 * decryption fail. Once the remote's signed payload is verified, split turns the chaining key into
 * one cipher per direction for NoiseSession. The session keeps a reference to the raw stream,
 * which must outlive it.
 */
#include "p2p/noise.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "crypto/ossl.h"

namespace velorand::p2p {
namespace {

constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// Signed ahead of the static key, so that a signature made here cannot pass for one the identity
// key made over some other kind of message.
constexpr std::string_view kStaticKeyPrefix = "noise-libp2p-static-key:";

using PkeyPtr = ossl::Pkey;
using PkeyCtxPtr = ossl::PkeyCtx;
using CipherCtxPtr = ossl::CipherCtx;

std::array<uint8_t, 32> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// Noise HKDF with two outputs.
std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>> hkdf2(std::span<const uint8_t> ck,
                                                                  std::span<const uint8_t> ikm) {
  // temp is the extracted key. The first output is HMAC(temp, 0x01) and the second HMAC(temp,
  // first output followed by 0x02), hence the 33-byte buffer.
  auto temp = hmacSha256(ck, ikm);
  uint8_t one = 1;
  auto out1 = hmacSha256(temp, std::span(&one, 1));
  uint8_t buf[33];
  std::memcpy(buf, out1.data(), 32);
  buf[32] = 2;
  auto out2 = hmacSha256(temp, buf);
  return {out1, out2};
}

// The counter goes little-endian into bytes 4 to 11, after four zero bytes: for n = 258, out[4] is
// 2, out[5] is 1 and the rest are 0.
void nonceBytes(uint64_t n, uint8_t out[12]) {
  std::memset(out, 0, 12);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

}  // namespace

// Empty fields are left out. The muxers are nested: each is a field 2 inside one extensions
// message, which is itself field 4 of the payload.
Bytes encodeNoisePayload(const NoiseHandshakePayload& p) {
  PbWriter w;
  if (!p.identityKey.empty()) w.bytesField(1, p.identityKey);
  if (!p.identitySig.empty()) w.bytesField(2, p.identitySig);
  if (!p.streamMuxers.empty()) {
    PbWriter ext;
    for (const auto& m : p.streamMuxers) ext.bytesField(2, m);
    w.bytesField(4, ext.bytes());
  }
  return w.take();
}

// Unknown fields and other wire types are skipped, so a remote may send extensions we do not know.
// A repeated key or signature replaces the earlier one, while muxers add up.
Result<NoiseHandshakePayload> decodeNoisePayload(std::span<const uint8_t> in) {
  NoiseHandshakePayload p;
  PbReader r(in);
  PbReader::Field f;
  while (r.next(f)) {
    if (f.wireType != 2) continue;
    if (f.number == 1) p.identityKey.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 2) p.identitySig.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 4) {
      PbReader er(f.bytes);
      PbReader::Field ef;
      while (er.next(ef)) {
        if (ef.number == 2 && ef.wireType == 2) {
          // The limit counts muxers over all field 4 blocks together: 16 are accepted and the 17th
          // fails the payload.
          if (p.streamMuxers.size() >= 16) return fail("noise: too many stream muxers offered");
          p.streamMuxers.emplace_back(textOf(ef.bytes));
        }
      }
      if (er.error()) return fail(er.error()->wrap("noise: handshake extensions"));
    }
  }
  // next also ends the loop on malformed input, so the error has to be checked before the fields
  // are used.
  if (r.error()) return fail(r.error()->wrap("noise: handshake payload"));
  return p;
}

Result<NoiseHandshakePayload> makeNoisePayload(const Ed25519Identity& id, std::span<const uint8_t, 32> staticPub,
                                               std::vector<std::string> muxers) {
  // The signed message is the 24-byte prefix and the 32-byte static public key, 56 bytes in all;
  // verifyNoisePayload must rebuild exactly the same.
  Bytes msg(kStaticKeyPrefix.begin(), kStaticKeyPrefix.end());
  msg.insert(msg.end(), staticPub.begin(), staticPub.end());
  auto sig = id.sign(msg);
  if (!sig) return fail(sig.error());
  NoiseHandshakePayload p;
  p.identityKey = id.publicKeyProto();
  p.identitySig.assign(sig->begin(), sig->end());
  p.streamMuxers = std::move(muxers);
  return p;
}

// remoteStatic must be the key the handshake itself received. The signature ties the identity to
// that key, and the peer id is derived from the very key that checked the signature, not from a
// separate claim.
Result<PeerID> verifyNoisePayload(const NoiseHandshakePayload& p, std::span<const uint8_t, 32> remoteStatic) {
  auto key = parseEd25519PublicKeyProto(p.identityKey);
  if (!key) return fail(key.error().wrap("noise: identity key"));
  Bytes msg(kStaticKeyPrefix.begin(), kStaticKeyPrefix.end());
  msg.insert(msg.end(), remoteStatic.begin(), remoteStatic.end());
  if (!ed25519Verify(*key, msg, p.identitySig)) return fail("noise: invalid identity signature");
  return PeerID::fromEd25519(*key);
}

Result<Bytes> NoiseCipherState::encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> pt) {
  // Before the first mixKey there is no key, and Noise then passes data through unchanged. The
  // nonce does not move.
  if (!key_) return Bytes(pt.begin(), pt.end());
  // Noise reserves the highest nonce value, and wrapping round to 0 would repeat nonces under the
  // same key.
  if (nonce_ == UINT64_MAX) return fail("noise: nonce exhausted");
  uint8_t nonce[12];
  nonceBytes(nonce_, nonce);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The result is the ciphertext, as long as the plaintext, followed by the 16-byte tag.
  // Associated data goes in first with a null output: it is authenticated but not sent.
  Bytes out(pt.size() + kNoiseTagLen);
  int len = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key_->data(), nonce) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, pt.data(), static_cast<int>(pt.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kNoiseTagLen, out.data() + pt.size()) != 1)
    return fail("noise: encryption failed");
  // Advanced only on success, as in decrypt, so that the counters of both sides match as long as
  // each message arrives once and in order.
  ++nonce_;
  return out;
}

Result<Bytes> NoiseCipherState::decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> ct) {
  if (!key_) return Bytes(ct.begin(), ct.end());
  if (ct.size() < kNoiseTagLen) return fail("noise: ciphertext shorter than its tag");
  if (nonce_ == UINT64_MAX) return fail("noise: nonce exhausted");
  uint8_t nonce[12];
  nonceBytes(nonce_, nonce);
  // The tag is the last 16 bytes: a 48-byte input, such as an encrypted static key, holds 32 bytes
  // of plaintext.
  size_t ptLen = ct.size() - kNoiseTagLen;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes out(ptLen);
  int len = 0, fin = 0;
  uint8_t tag[kNoiseTagLen];
  std::memcpy(tag, ct.data() + ptLen, kNoiseTagLen);
  // The tag must be set before the final call, which is where it is compared. Until that succeeds
  // out holds unverified plaintext, so a failure returns an error and not the buffer.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key_->data(), nonce) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct.data(), static_cast<int>(ptLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kNoiseTagLen, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1)
    return fail("noise: decryption failed");
  ++nonce_;
  return out;
}

Result<X25519KeyPair> X25519KeyPair::generate() {
  std::array<uint8_t, 32> priv;
  if (RAND_bytes(priv.data(), 32) != 1) return fail("random source failed");
  return fromPrivate(priv);
}

// Only the private half is taken as input; the public half is computed from it, so the two cannot
// disagree.
Result<X25519KeyPair> X25519KeyPair::fromPrivate(std::span<const uint8_t, 32> priv) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32));
  if (!key) return fail("invalid x25519 key");
  X25519KeyPair kp;
  std::copy(priv.begin(), priv.end(), kp.priv.begin());
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), kp.pub.data(), &len) != 1) return fail("x25519 public key unavailable");
  return kp;
}

NoiseXXHandshake::NoiseXXHandshake(bool initiator, X25519KeyPair staticKey, X25519KeyPair ephemeral)
    : initiator_(initiator), s_(staticKey), e_(ephemeral) {
  // Noise uses a protocol name of exactly the hash length as the initial hash directly; a longer
  // one would have to be hashed. The assertion also keeps the 32-byte copy below in bounds.
  static_assert(kProtocolName.size() == 32);
  std::memcpy(h_.data(), kProtocolName.data(), 32);
  ck_ = h_;
  // Hashing an empty prologue still changes h_, so leaving this out would break agreement with the
  // other side.
  mixHash({});  // empty prologue
}

// Sets h_ to SHA-256(h_ followed by data), which makes it depend on everything mixed in so far and
// on the order.
void NoiseXXHandshake::mixHash(std::span<const uint8_t> data) {
  Bytes buf(h_.begin(), h_.end());
  buf.insert(buf.end(), data.begin(), data.end());
  unsigned len = 32;
  EVP_Digest(buf.data(), buf.size(), h_.data(), &len, EVP_sha256(), nullptr);
}

// Replaces the chaining key and gives the cipher a new key, which also resets its nonce to 0.
Result<void> NoiseXXHandshake::mixKey(std::span<const uint8_t> ikm) {
  auto [ck, k] = hkdf2(ck_, ikm);
  ck_ = ck;
  cs_.setKey(k);
  return {};
}

// The hash from before this message is the associated data, and the ciphertext is mixed in
// afterwards. decryptAndHash must keep that order and hash the ciphertext too, not the plaintext,
// or the two sides drift apart.
Result<Bytes> NoiseXXHandshake::encryptAndHash(std::span<const uint8_t> pt) {
  auto ct = cs_.encrypt(h_, pt);
  if (!ct) return ct;
  mixHash(*ct);
  return ct;
}

Result<Bytes> NoiseXXHandshake::decryptAndHash(std::span<const uint8_t> ct) {
  auto pt = cs_.decrypt(h_, ct);
  if (!pt) return pt;
  mixHash(ct);
  return pt;
}

// Each side calls this with its own private key and the other's public key, and both get the same
// secret. Writer and reader therefore name different members for the same token: for es the
// responder uses s_ with re_, the initiator e_ with rs_.
Result<std::array<uint8_t, 32>> NoiseXXHandshake::dh(const X25519KeyPair& local, const std::array<uint8_t, 32>& remote) {
  PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, local.priv.data(), 32));
  PkeyPtr pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), 32));
  if (!priv || !pub) return fail("noise: invalid x25519 key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  std::array<uint8_t, 32> out{};
  size_t len = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32)
    return fail("noise: key agreement failed");
  return out;
}

Result<Bytes> NoiseXXHandshake::writeMessage(std::span<const uint8_t> payload) {
  // Steps 0 and 2 are the initiator's to write and step 1 the responder's. An error further down
  // can leave the hash and keys partly advanced with step_ unchanged, so a failed handshake has to
  // be dropped, not retried.
  bool ourTurn = (step_ == 0 || step_ == 2) == initiator_;
  if (step_ >= 3 || !ourTurn) return fail("noise: handshake message out of turn");
  Bytes out;
  auto append = [&](std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); };
  if (step_ == 0) {  // -> e
    append(e_.pub);
    mixHash(e_.pub);
  } else if (step_ == 1) {  // <- e, ee, s, es
    append(e_.pub);
    mixHash(e_.pub);
    auto ee = dh(e_, re_);
    if (!ee) return fail(ee.error());
    mixKey(*ee);
    // The ee secret has just been mixed in, so the static key travels encrypted: 32 bytes plus the
    // 16-byte tag.
    auto s = encryptAndHash(s_.pub);
    if (!s) return s;
    append(*s);
    auto es = dh(s_, re_);
    if (!es) return fail(es.error());
    mixKey(*es);
  } else {  // -> s, se
    // Still encrypted under the key from es, with nonce 1, because the payload of the second
    // message used nonce 0.
    auto s = encryptAndHash(s_.pub);
    if (!s) return s;
    append(*s);
    auto se = dh(s_, re_);
    if (!se) return fail(se.error());
    mixKey(*se);
  }
  // Uses the newest key. In the first message there is none yet, so that payload would go out in
  // the clear; runNoiseHandshake sends it empty.
  auto p = encryptAndHash(payload);
  if (!p) return p;
  append(*p);
  ++step_;
  return out;
}

Result<Bytes> NoiseXXHandshake::readMessage(std::span<const uint8_t> msg) {
  bool theirTurn = (step_ == 1) == initiator_;
  if (step_ >= 3 || !theirTurn) return fail("noise: handshake message out of turn");
  // Cuts n bytes off the front of msg. What remains after the keys have been taken is the payload.
  auto take = [&](size_t n) -> std::optional<std::span<const uint8_t>> {
    if (msg.size() < n) return std::nullopt;
    auto part = msg.first(n);
    msg = msg.subspan(n);
    return part;
  };
  auto tooShort = [&] { return fail(fmt::format("noise: handshake message {} too short", step_ + 1)); };
  if (step_ == 0) {  // -> e
    auto e = take(32);
    if (!e) return tooShort();
    std::copy(e->begin(), e->end(), re_.begin());
    mixHash(*e);
  } else if (step_ == 1) {  // <- e, ee, s, es
    auto e = take(32);
    if (!e) return tooShort();
    std::copy(e->begin(), e->end(), re_.begin());
    mixHash(*e);
    auto ee = dh(e_, re_);
    if (!ee) return fail(ee.error());
    mixKey(*ee);
    auto sct = take(32 + kNoiseTagLen);
    if (!sct) return tooShort();
    auto s = decryptAndHash(*sct);
    if (!s) return s;
    // Stored once the encrypted key has passed its tag check; es needs it in the next step.
    std::copy(s->begin(), s->end(), rs_.begin());
    auto es = dh(e_, rs_);
    if (!es) return fail(es.error());
    mixKey(*es);
  } else {  // -> s, se
    auto sct = take(32 + kNoiseTagLen);
    if (!sct) return tooShort();
    auto s = decryptAndHash(*sct);
    if (!s) return s;
    std::copy(s->begin(), s->end(), rs_.begin());
    auto se = dh(e_, rs_);
    if (!se) return fail(se.error());
    mixKey(*se);
  }
  // The payload's tag is required once a key is set, even for an empty payload. In the first
  // message any remaining length is accepted, including none.
  if (cs_.hasKey() && msg.size() < kNoiseTagLen) return tooShort();
  // For the second and third messages this proves that the sender holds the private half of its
  // static key, since the payload key was derived from it.
  auto p = decryptAndHash(msg);
  if (!p) return p;
  ++step_;
  return p;
}

// Call after the third message, when ck_ is final on both sides. k1 serves initiator to responder
// and k2 the way back, so the responder swaps them to keep the pair as (send, receive).
std::pair<NoiseCipherState, NoiseCipherState> NoiseXXHandshake::split() const {
  auto [k1, k2] = hkdf2(ck_, {});
  NoiseCipherState c1, c2;
  c1.setKey(k1);
  c2.setKey(k2);
  if (initiator_) return {c1, c2};
  return {c2, c1};
}

Result<size_t> NoiseSession::readSome(std::span<uint8_t> buf) {
  // Loops because a frame may decrypt to nothing, and returning 0 bytes would not be progress.
  // Plaintext that does not fit in buf stays in pending_ for the next call.
  while (pendingPos_ >= pending_.size()) {
    uint8_t len[2];
    if (auto r = readExact(raw_, len); !r) return fail(r.error());
    // The length is big-endian and counts the tag: bytes 01 10 mean a 272-byte frame with 256
    // bytes of plaintext.
    size_t n = (size_t{len[0]} << 8) | len[1];
    Bytes frame(n);
    if (auto r = readExact(raw_, frame); !r) return fail(r.error());
    auto pt = recv_.decrypt({}, frame);
    if (!pt) return fail(pt.error());
    pending_ = std::move(*pt);
    pendingPos_ = 0;
  }
  size_t n = std::min(buf.size(), pending_.size() - pendingPos_);
  std::memcpy(buf.data(), pending_.data() + pendingPos_, n);
  pendingPos_ += n;
  return n;
}

Result<void> NoiseSession::seal(std::span<const uint8_t> data, bool bounded) {
  std::lock_guard lk(writeMu_);
  Bytes out;
  // 65535 - 16 = 65519 bytes of plaintext fit in a frame. 100000 bytes become chunks of 65519 and
  // 34481, or 100036 bytes on the wire with two tags and two length prefixes. Empty data still
  // yields one frame.
  constexpr size_t kChunk = kNoiseMaxFrame - kNoiseTagLen;
  do {
    auto chunk = data.first(std::min(data.size(), kChunk));
    data = data.subspan(chunk.size());
    auto ct = send_.encrypt({}, chunk);
    if (!ct) return fail(ct.error());
    out.push_back(static_cast<uint8_t>(ct->size() >> 8));
    out.push_back(static_cast<uint8_t>(ct->size()));
    out.insert(out.end(), ct->begin(), ct->end());
  } while (!data.empty());
  // Has to stay under the lock: the remote counts nonces in order of arrival, so frames queued in
  // another order than they were encrypted would not decrypt.
  return bounded ? raw_.writeSoon(out) : raw_.enqueue(out);
}

Result<void> NoiseSession::writeAll(std::span<const uint8_t> data) {
  if (auto r = seal(data, false); !r) return r;
  // Runs after seal has released writeMu_, so other writers can queue frames during the wait.
  return raw_.flush();
}

Result<void> NoiseSession::writeSoon(std::span<const uint8_t> data) { return seal(data, true); }
Result<void> NoiseSession::enqueue(std::span<const uint8_t> data) { return seal(data, false); }
Result<void> NoiseSession::flush() { return raw_.flush(); }

namespace {

Result<void> writeFrame(ByteStream& raw, std::span<const uint8_t> msg) {
  // The prefix has 16 bits, so a longer message could not state its length.
  if (msg.size() > kNoiseMaxFrame) return fail("noise: handshake message too long");
  Bytes out{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  return raw.writeAll(out);
}

Result<Bytes> readFrame(ByteStream& raw) {
  uint8_t len[2];
  if (auto r = readExact(raw, len); !r) return fail(r.error());
  Bytes frame((size_t{len[0]} << 8) | len[1]);
  if (auto r = readExact(raw, frame); !r) return fail(r.error());
  return frame;
}

}  // namespace

Result<NoiseHandshakeResult> runNoiseHandshake(ByteStream& raw, bool initiator, const Ed25519Identity& id,
                                               const std::optional<PeerID>& expectedPeer,
                                               const std::vector<std::string>& ourMuxers) {
  // The static key is new for each handshake too; what lasts is the Ed25519 identity that signs
  // it.
  auto s = X25519KeyPair::generate();
  auto e = X25519KeyPair::generate();
  if (!s || !e) return fail("noise: key generation failed");
  auto payload = makeNoisePayload(id, s->pub, ourMuxers);
  if (!payload) return fail(payload.error());
  Bytes ours = encodeNoisePayload(*payload);
  NoiseXXHandshake hs(initiator, *s, *e);
  Bytes theirs;
  if (initiator) {
    auto a = hs.writeMessage({});
    if (!a) return fail(a.error());
    if (auto r = writeFrame(raw, *a); !r) return fail(r.error());
    auto b = readFrame(raw);
    if (!b) return fail(b.error());
    auto p = hs.readMessage(*b);
    if (!p) return fail(p.error());
    theirs = std::move(*p);
    // Check the responder's identity before proving ours.
    auto decoded = decodeNoisePayload(theirs);
    if (!decoded) return fail(decoded.error());
    auto peer = verifyNoisePayload(*decoded, hs.remoteStatic());
    if (!peer) return fail(peer.error());
    // Checked before the third message is written, so an unexpected remote does not receive our
    // identity.
    if (expectedPeer && *peer != *expectedPeer) return fail("noise: remote peer id does not match the dialled one");
    auto c = hs.writeMessage(ours);
    if (!c) return fail(c.error());
    if (auto r = writeFrame(raw, *c); !r) return fail(r.error());
    auto [send, recv] = hs.split();
    return NoiseHandshakeResult{std::make_unique<NoiseSession>(raw, send, recv), *peer, decoded->streamMuxers};
  }
  // The responder has to send its identity in the second message, before it knows who is calling;
  // the initiator's arrives in the third and is verified before a session exists.
  auto a = readFrame(raw);
  if (!a) return fail(a.error());
  if (auto p = hs.readMessage(*a); !p) return fail(p.error());
  auto b = hs.writeMessage(ours);
  if (!b) return fail(b.error());
  if (auto r = writeFrame(raw, *b); !r) return fail(r.error());
  auto c = readFrame(raw);
  if (!c) return fail(c.error());
  auto p = hs.readMessage(*c);
  if (!p) return fail(p.error());
  auto decoded = decodeNoisePayload(*p);
  if (!decoded) return fail(decoded.error());
  auto peer = verifyNoisePayload(*decoded, hs.remoteStatic());
  if (!peer) return fail(peer.error());
  if (expectedPeer && *peer != *expectedPeer) return fail("noise: remote peer id does not match the expected one");
  auto [send, recv] = hs.split();
  return NoiseHandshakeResult{std::make_unique<NoiseSession>(raw, send, recv), *peer, decoded->streamMuxers};
}

}  // namespace velorand::p2p
