// libp2p identities: an Ed25519 key pair, its PublicKey protobuf, and the peer id derived from
// it (identity multihash, shown in base58btc as "12D3KooW...").
#pragma once

#include <array>
#include <compare>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "p2p/wire.h"

namespace velorand::p2p {

std::string base58Encode(std::span<const uint8_t> in);
Result<Bytes> base58Decode(std::string_view text);

// A peer id as its multihash bytes; compared and ordered by those bytes.
class PeerID {
 public:
  PeerID() = default;
  static Result<PeerID> fromBytes(std::span<const uint8_t> multihash);
  static Result<PeerID> fromText(std::string_view base58);
  // The id of an Ed25519 public key (identity multihash of its protobuf form).
  static PeerID fromEd25519(std::span<const uint8_t, 32> pub);

  const Bytes& bytes() const { return mh_; }
  std::string text() const { return base58Encode(mh_); }
  bool empty() const { return mh_.empty(); }
  // The Ed25519 public key inlined in an identity multihash, if that is what this id holds.
  std::optional<std::array<uint8_t, 32>> inlinedEd25519() const;

  // Out of line: g++ 12 warns falsely about the inlined byte comparison.
  std::strong_ordering operator<=>(const PeerID& o) const;
  bool operator==(const PeerID& o) const;

 private:
  Bytes mh_;
};

// PublicKey { Type = 1 (Ed25519), Data = 32 bytes }.
Bytes ed25519PublicKeyProto(std::span<const uint8_t, 32> pub);
// Parses a PublicKey protobuf; only Ed25519 keys are accepted.
Result<std::array<uint8_t, 32>> parseEd25519PublicKeyProto(std::span<const uint8_t> proto);

bool ed25519Verify(std::span<const uint8_t, 32> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig);

// An Ed25519 key pair held in memory for the life of a host.
class Ed25519Identity {
 public:
  static Result<Ed25519Identity> generate();
  static Result<Ed25519Identity> fromSeed(std::span<const uint8_t, 32> seed);

  const std::array<uint8_t, 32>& publicKey() const { return pub_; }
  Bytes publicKeyProto() const { return ed25519PublicKeyProto(pub_); }
  const PeerID& peerID() const { return id_; }
  Result<std::array<uint8_t, 64>> sign(std::span<const uint8_t> msg) const;

 private:
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 32> pub_{};
  PeerID id_;
};

}  // namespace velorand::p2p
