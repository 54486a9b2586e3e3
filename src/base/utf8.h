// UTF-8, the one decoder of the tree: every room that checks, walks or
// repairs text (the wire codec, the logger, the catalogue's keys and records,
// paths shown as text, the media engine's tags) steps through it here.
//
// Well-formed means the Unicode definition: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF. Where text is ill-formed, a step
// covers the maximal ill-formed subsequence (the longest start of a sequence
// that could still have become well-formed), which is the unit a lossy copy
// replaces with U+FFFD:
//
//   zq::base::is_utf8("caf\xC3\xA9")        // true
//   zq::base::lossy_utf8("a\xE2\x82" "b")   // "a\uFFFDb": one replacement for the cut sequence
//   auto step = zq::base::utf8_step("\xE2\x82\xAC");  // {3, valid, code_point U+20AC}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zq::base {

// The character at the start of a text, or the ill-formed part there.
struct Utf8Step {
  std::size_t size;          // bytes the step covers (at least 1)
  bool valid;                // a well-formed character
  bool truncated;            // ill-formed only because the text ends inside the sequence
  char32_t code_point;       // the character when valid, else 0
};

// The step at the start of `text`, which must not be empty.
Utf8Step utf8_step(std::string_view text) noexcept;

bool is_utf8(std::string_view text) noexcept;

// Byte size of `text` once ill-formed parts are replaced by U+FFFD
// (text.size() when the text is valid).
std::size_t utf8_lossy_size(std::string_view text) noexcept;

// Writes that form at `out`, which must hold utf8_lossy_size(text) bytes;
// returns the position after the last byte written.
std::uint8_t* write_utf8_lossy(std::string_view text, std::uint8_t* out) noexcept;

// The same form as a string.
std::string lossy_utf8(std::string_view text);

}  // namespace zq::base
