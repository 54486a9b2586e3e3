// Text forms that the catalogue's error texts are made of: the check of a
// stored key's UTF-8 with its decoding-error text, and the quoted debug form
// of a text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::db {

// Where a byte string stops being valid UTF-8. `length` is the length of the
// invalid sequence that starts at `index`, or nothing when the bytes end
// inside a sequence that is valid so far.
struct Utf8Error {
  std::size_t index = 0;
  std::optional<std::size_t> length;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string to_string() const;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// The first UTF-8 error of `bytes`, or nothing when all of it is valid.
std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

// The text between double quotes, with backslashes and double quotes escaped
// and control characters written as escapes ("\n", "\t", "\u{1b}", ...):
// the debug form that the wire codec also uses.
std::string quote_debug(std::string_view text);

}  // namespace quorvel::db
