/*
 * Builds the catalogue's error texts: a UTF-8 check that walks a byte string one sequence at a
 * time with the base stepper and stops at the first error, that error's message, and the quoted
 * debug form written by the wire codec.
 */
#include "quorvel/db/text_forms.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "proto/wire.h"

namespace quorvel::db {

std::string Utf8Error::to_string() const {
  // `length` tells the two kinds apart: Utf8Error{7, 1} gives "invalid utf-8 sequence of 1 bytes
  // from index 7", and a missing length gives the incomplete text.
  if (length) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *length, index);
  return fmt::format("incomplete utf-8 byte sequence from index {}", index);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    const zq::base::Utf8Step step = zq::base::utf8_step(bytes.substr(i));
    // A truncated step means the input ended inside a sequence, so no length is reported; empty
    // input never enters the loop and gives nothing.
    if (step.truncated) return Utf8Error{i, std::nullopt};
    if (!step.valid) return Utf8Error{i, step.size};
    i += step.size;
  }
  return std::nullopt;
}

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  zq::wire::debug_text(out, text);
  return out;
}

}  // namespace quorvel::db
