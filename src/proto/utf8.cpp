/*
 * Implements the UTF-8 checks around one decoding step, next_step. next_step sorts the bytes at a
 * position into either one well-formed character or one maximal ill-formed part. is_utf8 skips
 * ASCII eight bytes at a time and uses next_step on everything else. utf8_lossy_size and
 * write_utf8_lossy walk the same steps, so the size counted always equals the bytes written. Each
 * ill-formed part costs three bytes in the output.
 */
#include "proto/utf8.h"

#include <cstring>

namespace zq::wire {

namespace {

// One step through p[0..n), n >= 1.
Utf8Step next_step(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {1, true};
  std::size_t trail;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    // For lead byte E0, the first trail byte must be at least A0. E0 80 AF thus fails at the
    // second byte, and each of its three bytes becomes its own U+FFFD.
    if (lead == 0xE0) low = 0xA0;  // overlong
    if (lead == 0xED) high = 0x9F; // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    if (lead == 0xF0) low = 0x90;  // overlong
    if (lead == 0xF4) high = 0x8F; // above U+10FFFF
  } else {
    return {1, false};
  }
  // When the first trail byte is out of its narrowed range, only the lead is consumed, so that
  // trail byte is looked at again as a new start.
  if (n < 2 || p[1] < low || p[1] > high) return {1, false};
  for (std::size_t i = 2; i <= trail; ++i) {
    // Returns the bytes consumed so far as one ill-formed part. E2 82 61 gives {2, false}: one
    // replacement, then the a.
    if (i >= n || p[i] < 0x80 || p[i] > 0xBF) return {i, false};
  }
  return {trail + 1, true};
}

constexpr unsigned char kReplacement[] = {0xEF, 0xBF, 0xBD};

}  // namespace

Utf8Step utf8_step(std::string_view text) noexcept {
  return next_step(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

bool is_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // A nonzero result means at least one of the eight bytes has its high bit set, so the scan
      // falls back to byte steps.
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = next_step(p + i, n - i);
    if (!step.valid) return false;
    i += step.size;
  }
  return true;
}

std::size_t utf8_lossy_size(std::string_view text) noexcept {
  // Valid text is copied unchanged, so its size is the input size.
  if (is_utf8(text)) return text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t size = 0;
  std::size_t i = 0;
  while (i < n) {
    const Utf8Step step = next_step(p + i, n - i);
    size += step.valid ? step.size : sizeof kReplacement;
    i += step.size;
  }
  return size;
}

std::uint8_t* write_utf8_lossy(std::string_view text, std::uint8_t* out) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const Utf8Step step = next_step(p + i, n - i);
    if (step.valid) {
      std::memcpy(out, p + i, step.size);
      out += step.size;
    } else {
      std::memcpy(out, kReplacement, sizeof kReplacement);
      out += sizeof kReplacement;
    }
    i += step.size;
  }
  return out;
}

}  // namespace zq::wire
