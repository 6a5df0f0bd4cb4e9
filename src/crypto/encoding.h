// Byte-to-text encodings used by keys, signatures and sealed envelopes: lowercase hexadecimal
// and standard padded base64, with decoders that reject malformed input instead of guessing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velorand {

// Two lowercase hex digits per byte, most significant nibble first.
std::string hexEncode(std::span<const uint8_t> bytes);
std::string hexEncode(std::string_view bytes);

// Hex digits of either case; nullopt for an odd length or a non-hex character.
std::optional<std::string> hexDecode(std::string_view hex);

// Standard alphabet ('+', '/') with '=' padding.
std::string base64Encode(std::string_view bytes);

// Standard padded base64. Line feeds and carriage returns are skipped; anything else outside
// the alphabet, missing or misplaced padding fails with "illegal base64 data at input byte N".
Result<std::string> base64Decode(std::string_view text);

inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace velorand
