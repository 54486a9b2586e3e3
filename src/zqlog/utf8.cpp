/*
 * Decodes one UTF-8 sequence from its lead byte's bit pattern, and checks a whole text by decoding
 * sequence after sequence until it runs out or one is invalid.
 */
#include "zqlog/utf8.h"

namespace zqlog {

std::size_t decode_utf8(std::string_view s, char32_t& cp) noexcept {
  // s must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    // Continuation bytes and lead bytes from 0xF8 up start no sequence.
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates; E2 82 AC builds 0x20AC, at least
  // 0x800, so 3 is returned.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool valid_utf8(std::string_view s) noexcept {
  while (!s.empty()) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(s, cp);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace zqlog
