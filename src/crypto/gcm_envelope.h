// Sealed payloads: AES-GCM under the network payload key with a fresh random nonce per seal,
// carried as a small JSON record that anyone can forward but only holders of the key can open.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json_writer.h"

namespace velorand {

struct GCMEnvelope {
  int64_t v = 0;
  std::string alg;
  std::string iv;  // base64 of the 12-byte nonce
  std::string ct;  // base64 of ciphertext followed by the 16-byte tag

  bool operator==(const GCMEnvelope&) const = default;
};

// {"v":..,"alg":..,"iv":..,"ct":..}, every key always written.
void writeJSON(JSONWriter& w, const GCMEnvelope& env);
std::string toJSON(const GCMEnvelope& env);
// Reads an envelope with the usual JSON reading rules; missing keys stay empty (and then fail
// to open), a value of the wrong type is an error.
Result<GCMEnvelope> gcmEnvelopeFromJSON(const boost::json::value& v);

// Seals plaintext under key (16, 24 or 32 bytes). Version 1, "A256GCM".
Result<GCMEnvelope> encryptPayloadGCM(std::string_view plaintext, std::span<const uint8_t> key);

// Opens an envelope; V and Alg are not examined, only the authentication tag decides.
Result<std::string> decryptPayloadGCM(const GCMEnvelope& env, std::span<const uint8_t> key);

}  // namespace velorand
