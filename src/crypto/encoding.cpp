/*
 * Converts bytes to lowercase hex and padded standard Base64, and back. Encoding accepts any
 * bytes; decoding rejects malformed text, hex with an empty optional and Base64 with an error
 * giving the offset. Both directions of Base64 rest on one alphabet string, from which the
 * decoding table is built at compile time.
 */
#include "crypto/encoding.h"

#include <array>

#include <fmt/format.h>

namespace velorand {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Entries outside the alphabet stay -1, '=' among them, so the decoder must handle padding before
// the lookup.
constexpr std::array<int8_t, 256> makeB64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kB64[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kB64Table = makeB64Table();

std::unexpected<Error> illegal(size_t at) { return fail(fmt::format("illegal base64 data at input byte {}", at)); }

}  // namespace

std::string hexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xf];
  }
  return out;
}

std::string hexEncode(std::string_view bytes) { return hexEncode(asBytes(bytes)); }

std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto b = asBytes(bytes);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // Three bytes become four sextets: "Man" (77, 97, 110) gives 19, 22, 5, 46, hence "TWFu".
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = b.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{b[i]} << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Line breaks are skipped anywhere but still count in reported offsets. Missing padding is an
// error.
Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // '=' seen in the current quantum
  size_t quantumStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') continue;
    if (padding > 0) {
      // Only the second '=' of "xx==" may follow a '='.
      if (c != '=' || have != 2 || padding != 1) return illegal(i);
      ++padding;
      continue;
    }
    if (have == 0) quantumStart = i;
    if (c == '=') {
      // One sextet cannot fill a byte, so "T=" fails at offset 1.
      if (have < 2) return illegal(i);
      padding = 1;
      // Three sextets hold 18 bits: two bytes and two spare bits, which are ignored. "TWE=" gives
      // "Ma".
      if (have == 3) {
        out += static_cast<char>((acc >> 10) & 0xff);
        out += static_cast<char>((acc >> 2) & 0xff);
      }
      continue;
    }
    int v = kB64Table[static_cast<uint8_t>(c)];
    if (v < 0) return illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  if (padding > 0) {
    // "TQ=" lacks its second '=', so the error points just past the end.
    if (have == 2 && padding != 2) return illegal(text.size());
    // Twelve bits hold one byte: "TQ==" gives 1232, and 1232 >> 4 is 77, 'M'.
    if (have == 2) out += static_cast<char>((acc >> 4) & 0xff);
    return out;
  }
  // Reports where the unfinished group began: offset 4 for "TWFuT".
  if (have != 0) return illegal(quantumStart);
  return out;
}

}  // namespace velorand
