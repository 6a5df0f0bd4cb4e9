// Signatures over published content: the canonical string an Ed25519 producer key signs, the
// "prov" object carried beside signed content, and verification with a clock-skew window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "crypto/producer_identity.h"

namespace velorand {

// "vrprov/v1|<origin>|<issuedAtMs>|<ids>": ids without empties and duplicates, sorted bytewise,
// joined with ",".
std::string canonicalAdvertisement(std::string_view origin, int64_t issuedAtMs, const std::vector<std::string>& ids);

// 128 lowercase hex digits, or "invalid ed25519 seed".
Result<std::string> signAdvertisementEd25519(std::string_view seedHex, std::string_view origin, int64_t issuedAtMs,
                                             const std::vector<std::string>& ids);

// True when sigHex is a valid signature of the canonical string under pubHex and issuedAtMs is
// within maxSkewMs of nowMs (either direction). Malformed input answers false.
bool verifyAdvertisementEd25519(std::string_view pubHex, std::string_view sigHex, std::string_view origin,
                                int64_t issuedAtMs, int64_t nowMs, int64_t maxSkewMs,
                                const std::vector<std::string>& ids);

// As above, and origin must be exactly the producer id of pubHex.
bool verifyAdvertisementStrong(std::string_view pubHex, std::string_view sigHex, std::string_view origin,
                               int64_t issuedAtMs, int64_t nowMs, int64_t maxSkewMs,
                               const std::vector<std::string>& ids);

// The "prov" object: {"alg":"Ed25519","issuedAtMs":..,"origin":..,"pub":..,"sig":..,"v":1}.
struct Prov {
  std::string alg = "Ed25519";
  int64_t issuedAtMs = 0;
  std::string origin;
  std::string pub;
  std::string sig;
  int64_t v = 1;
};

// Signs ids with the identity at issuedAtMs; nullopt when signing fails (the payload then goes
// out unsigned).
std::optional<Prov> buildProv(const ProducerIdentity& id, int64_t issuedAtMs, const std::vector<std::string>& ids);

// Writes the object with its keys in ascending order.
void writeJSON(JSONWriter& w, const Prov& p);

}  // namespace velorand
