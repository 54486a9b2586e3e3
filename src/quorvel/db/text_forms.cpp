#include "quorvel/db/text_forms.h"

#include <cstdint>

#include <fmt/format.h>

#include "proto/wire.h"

namespace quorvel::db {

std::string Utf8Error::to_string() const {
  if (length) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *length, index);
  return fmt::format("incomplete utf-8 byte sequence from index {}", index);
}

namespace {

bool continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); };
  while (i < size) {
    const std::uint8_t first = at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    auto invalid = [&](std::size_t length) { return Utf8Error{start, length}; };
    const Utf8Error incomplete{start, std::nullopt};

    std::size_t width = 0;
    if (first >= 0xC2 && first <= 0xDF) width = 2;
    else if (first >= 0xE0 && first <= 0xEF) width = 3;
    else if (first >= 0xF0 && first <= 0xF4) width = 4;
    if (width == 0) return invalid(1);

    if (start + 1 >= size) return incomplete;
    const std::uint8_t second = at(start + 1);
    bool second_ok = false;
    switch (first) {
      case 0xE0: second_ok = second >= 0xA0 && second <= 0xBF; break;
      case 0xED: second_ok = second >= 0x80 && second <= 0x9F; break;
      case 0xF0: second_ok = second >= 0x90 && second <= 0xBF; break;
      case 0xF4: second_ok = second >= 0x80 && second <= 0x8F; break;
      default: second_ok = continuation(second); break;
    }
    if (!second_ok) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (start + k >= size) return incomplete;
      if (!continuation(at(start + k))) return invalid(k);
    }
    i = start + width;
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
