// UTF-8 checks for the wire codec: strict validation of received strings
// (no overlong forms, no surrogates, nothing above U+10FFFF) and a lossy copy
// for sending, where each maximal ill-formed subsequence becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zq::wire {

bool is_utf8(std::string_view text) noexcept;

// The character at the start of text (which must not be empty), or the
// maximal ill-formed part there: its byte size, and which of the two it is.
struct Utf8Step {
  std::size_t size;
  bool valid;
};
Utf8Step utf8_step(std::string_view text) noexcept;

// Byte size of text once ill-formed parts are replaced by U+FFFD
// (text.size() when the text is valid).
std::size_t utf8_lossy_size(std::string_view text) noexcept;

// Writes that form at out, which must hold utf8_lossy_size(text) bytes;
// returns the position after the last byte written.
std::uint8_t* write_utf8_lossy(std::string_view text, std::uint8_t* out) noexcept;

}  // namespace zq::wire
