// UTF-8 decoding for the logger's text checks.
#pragma once

#include <cstddef>
#include <string_view>

namespace zqlog {

// The length of the valid UTF-8 sequence at the start of `s` (non-empty) and
// its code point, or 0 when no valid sequence starts there.
std::size_t decode_utf8(std::string_view s, char32_t& cp) noexcept;

bool valid_utf8(std::string_view s) noexcept;

}  // namespace zqlog
