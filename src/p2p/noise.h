// The Noise secure channel of libp2p ("/noise"): the XX handshake
// Noise_XX_25519_ChaChaPoly_SHA256 with the libp2p handshake payload (Ed25519 identity key,
// signature over the static key, stream muxers offered in the extensions), then a transport
// of length-prefixed ChaCha20-Poly1305 frames.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "p2p/peer_id.h"
#include "p2p/wire.h"

namespace velorand::p2p {

inline constexpr std::string_view kNoiseProtocolID = "/noise";
inline constexpr size_t kNoiseMaxFrame = 65535;
inline constexpr size_t kNoiseTagLen = 16;

// The libp2p handshake payload.
struct NoiseHandshakePayload {
  Bytes identityKey;  // PublicKey protobuf
  Bytes identitySig;
  std::vector<std::string> streamMuxers;  // extensions.stream_muxers
};
Bytes encodeNoisePayload(const NoiseHandshakePayload& p);
Result<NoiseHandshakePayload> decodeNoisePayload(std::span<const uint8_t> in);
// Builds our payload: identity key, signature over "noise-libp2p-static-key:" + static key.
Result<NoiseHandshakePayload> makeNoisePayload(const Ed25519Identity& id, std::span<const uint8_t, 32> staticPub,
                                               std::vector<std::string> muxers);
// Checks the remote's payload against its static key and returns its peer id.
Result<PeerID> verifyNoisePayload(const NoiseHandshakePayload& p, std::span<const uint8_t, 32> remoteStatic);

// One direction of ChaCha20-Poly1305 with the Noise nonce (4 zero bytes, 64-bit LE counter).
class NoiseCipherState {
 public:
  void setKey(const std::array<uint8_t, 32>& k) {
    key_ = k;
    nonce_ = 0;
  }
  bool hasKey() const { return key_.has_value(); }
  Result<Bytes> encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext);
  Result<Bytes> decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext);

 private:
  std::optional<std::array<uint8_t, 32>> key_;
  uint64_t nonce_ = 0;
};

// An X25519 key pair as raw bytes.
struct X25519KeyPair {
  std::array<uint8_t, 32> priv{};
  std::array<uint8_t, 32> pub{};
  static Result<X25519KeyPair> generate();
  static Result<X25519KeyPair> fromPrivate(std::span<const uint8_t, 32> priv);
};

// The XX handshake state machine, independent of any socket. Messages go A (initiator),
// B (responder), C (initiator); each call to writeMessage/readMessage advances one message.
class NoiseXXHandshake {
 public:
  NoiseXXHandshake(bool initiator, X25519KeyPair staticKey, X25519KeyPair ephemeral);
  Result<Bytes> writeMessage(std::span<const uint8_t> payload);
  Result<Bytes> readMessage(std::span<const uint8_t> message);
  bool complete() const { return step_ == 3; }
  const std::array<uint8_t, 32>& remoteStatic() const { return rs_; }
  // After completion: (send, receive) cipher states.
  std::pair<NoiseCipherState, NoiseCipherState> split() const;

 private:
  void mixHash(std::span<const uint8_t> data);
  Result<void> mixKey(std::span<const uint8_t> ikm);
  Result<Bytes> encryptAndHash(std::span<const uint8_t> pt);
  Result<Bytes> decryptAndHash(std::span<const uint8_t> ct);
  Result<std::array<uint8_t, 32>> dh(const X25519KeyPair& local, const std::array<uint8_t, 32>& remote);

  bool initiator_;
  int step_ = 0;
  X25519KeyPair s_, e_;
  std::array<uint8_t, 32> rs_{}, re_{};
  std::array<uint8_t, 32> h_{}, ck_{};
  NoiseCipherState cs_;
};

// The transport after the handshake. Reads come from one thread at a time; writes may come
// from several threads and are serialised: each is encrypted and handed to the connection's
// queue in nonce order under a lock held for just that, so a writer waiting for the remote
// (writeAll) never holds up one that must not wait (writeSoon).
class NoiseSession : public ByteStream {
 public:
  NoiseSession(ByteStream& raw, NoiseCipherState send, NoiseCipherState recv)
      : raw_(raw), send_(std::move(send)), recv_(std::move(recv)) {}
  Result<size_t> readSome(std::span<uint8_t> buf) override;
  Result<void> writeAll(std::span<const uint8_t> data) override;
  Result<void> writeSoon(std::span<const uint8_t> data) override;
  Result<void> enqueue(std::span<const uint8_t> data) override;
  Result<void> flush() override;

 private:
  Result<void> seal(std::span<const uint8_t> data, bool bounded);
  ByteStream& raw_;
  std::mutex writeMu_;
  NoiseCipherState send_;
  NoiseCipherState recv_;
  Bytes pending_;
  size_t pendingPos_ = 0;
};

struct NoiseHandshakeResult {
  std::unique_ptr<NoiseSession> session;
  PeerID remotePeer;
  std::vector<std::string> remoteMuxers;
};

// Runs the whole handshake over raw (after multistream chose "/noise"). expectedPeer, when
// set, must match the remote's proven identity. ourMuxers go into our payload's extensions.
Result<NoiseHandshakeResult> runNoiseHandshake(ByteStream& raw, bool initiator, const Ed25519Identity& id,
                                               const std::optional<PeerID>& expectedPeer,
                                               const std::vector<std::string>& ourMuxers);

}  // namespace velorand::p2p
