// The node's Ed25519 producer key: a 32-byte seed kept in a small hex file, created on first
// use and reused for the life of the file, so a node keeps one producer id across restarts.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace velorand {

struct ProducerIdentity {
  std::string seedHex;  // as held in the key file, trimmed (either case)
  std::string pubHex;   // 64 lowercase hex digits
  std::string origin;   // producer id: first 16 bytes of SHA-256(public key), 32 hex digits
};

inline constexpr std::string_view kProducerKeyFileName = "producer_ed25519.seed";

// $VELORAND_PRODUCER_KEY when set and non-empty; else the key file beside the executable;
// else the bare file name (relative to the working directory).
std::string defaultProducerKeyPath();

// Loads the seed from path, read through env's files, or creates the file (mode 0600) with a
// fresh random seed when there is none. An unreadable or corrupt file is reported and left
// untouched. The new file is created on disk exclusively, never through a replace, so a key that
// appeared meanwhile is not clobbered.
Result<ProducerIdentity> loadOrCreateProducerIdentity(const std::string& path, const Env& env = Env::system());

// Fails with "invalid ed25519 seed" unless seedHex decodes to exactly 32 bytes.
Result<std::string> publicKeyHexOfSeed(std::string_view seedHex);

// Fails with "invalid ed25519 public key" unless pubHex decodes to exactly 32 bytes.
Result<std::string> producerIDFromPublicKey(std::string_view pubHex);

// Lowercase hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);

}  // namespace velorand
