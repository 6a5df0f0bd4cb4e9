// The one UTF-8 decoder of the text and JSON writers. Inline: both call it once per non-ASCII
// rune of every string they write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velorand {

// Decodes the rune at s[i] (i < s.size()) into rune and returns its length in bytes, or 0 when
// the bytes there are no valid UTF-8: a stray continuation byte, a truncated sequence, an overlong
// form, a surrogate or a code point past U+10FFFF. What to make of a bad byte is the caller's.
inline size_t decodeUTF8Rune(std::string_view s, size_t i, uint32_t& rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  size_t need;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    need = 2, rune = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 3, rune = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + need > s.size()) return 0;
  for (size_t k = 1; k < need; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b(k) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return need;
}

}  // namespace velorand
