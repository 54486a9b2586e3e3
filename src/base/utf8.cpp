/*
 * Decodes UTF-8 one step at a time: utf8_step returns either one well-formed character or the
 * extent of one ill-formed part. is_utf8 skips ASCII eight bytes at a time and steps through
 * everything else. utf8_lossy_size and write_utf8_lossy walk the same steps, copying valid ones
 * and turning each invalid one into three replacement bytes, so the size computed always matches
 * the bytes written. lossy_utf8 allocates that size and writes into it.
 */
#include "base/utf8.h"

#include <cstring>

namespace zq::base {

namespace {

// The UTF-8 encoding of U+FFFD.
constexpr unsigned char kReplacement[] = {0xEF, 0xBF, 0xBD};

}  // namespace

Utf8Step utf8_step(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char lead = p[0];
  if (lead < 0x80) return {1, true, false, lead};
  std::size_t trail;
  char32_t code_point;
  // Only the second byte gets a narrowed range (for E0, ED, F0 and F4); the loop resets the range
  // to 80..BF after it. For example, E0 80 fails because 80 < A0.
  unsigned char low = 0x80;   // the range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // Continuation bytes, C0, C1 and F5..FF cannot start a sequence and form a one-byte ill-formed
    // step.
    return {1, false, false, 0};
  }
  for (std::size_t i = 1; i <= trail; ++i) {
    // The text ends inside the sequence: for E2 82 the step covers the 2 bytes seen and is marked
    // truncated.
    if (i >= n) return {i, false, true, 0};
    // The bad byte is not included, so it starts the next step: for E2 82 'a' the step has size 2
    // and 'a' is read next.
    if (p[i] < low || p[i] > high) return {i, false, false, 0};
    code_point = (code_point << 6) | (p[i] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {trail + 1, true, false, code_point};
}

bool is_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // A word with any high bit set leaves this loop; the byte checks below resume at its first
      // byte.
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(text.substr(i));
    if (!step.valid) return false;
    i += step.size;
  }
  return true;
}

std::size_t utf8_lossy_size(std::string_view text) noexcept {
  // Valid text is copied unchanged, so its size needs no walk.
  if (is_utf8(text)) return text.size();
  std::size_t size = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(text.substr(i));
    // Each invalid step costs 3 bytes whatever its own size: E2 82 (2 bytes) grows to 3, and C0 AF
    // becomes two steps of 3.
    size += step.valid ? step.size : sizeof kReplacement;
    i += step.size;
  }
  return size;
}

std::uint8_t* write_utf8_lossy(std::string_view text, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(text.substr(i));
    if (step.valid) {
      std::memcpy(out, text.data() + i, step.size);
      out += step.size;
    } else {
      std::memcpy(out, kReplacement, sizeof kReplacement);
      out += sizeof kReplacement;
    }
    i += step.size;
  }
  return out;
}

std::string lossy_utf8(std::string_view text) {
  // The exact size comes first, so the write fills the string with no resizing.
  std::string out(utf8_lossy_size(text), '\0');
  write_utf8_lossy(text, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

}  // namespace zq::base
