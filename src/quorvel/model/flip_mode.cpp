/*
 * Converts FlipMode to and from text. to_string names the set flags in kFlags order, then writes
 * any bits no name covers as lowercase hex. parse_flip_mode splits on '|', trims Unicode
 * whitespace from each piece and ORs the names or 0x hex values together. Bits 0 give an empty
 * string, and blank text parses to 0, so both directions agree on the empty mode.
 */
#include "quorvel/model/flip_mode.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/utf8.h"
#include "helper-common/try.h"

namespace quorvel::model {
namespace {

struct NamedFlag {
  std::string_view name;
  std::uint32_t bits;
};

constexpr std::array<NamedFlag, 4> kFlags{{
    {"None", FlipMode::kNone},
    {"Vertical", FlipMode::kVertical},
    {"Horizontal", FlipMode::kHorizontal},
    {"Both", FlipMode::kBoth},
}};

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the last UTF-8 sequence of text (1 for a stray byte).
std::size_t back_length(std::string_view text) noexcept {
  std::size_t n = 1;
  while (n < text.size() && n < 4 && (static_cast<unsigned char>(text[text.size() - n]) & 0xC0) == 0x80) ++n;
  return n;
}

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty()) {
    const zq::base::Utf8Step step = zq::base::utf8_step(text);
    if (!step.valid || !is_white_space(step.code_point)) break;
    text.remove_prefix(step.size);
  }
  while (!text.empty()) {
    const std::size_t n = back_length(text);
    const zq::base::Utf8Step step = zq::base::utf8_step(text.substr(text.size() - n));
    // If the tail does not decode as exactly those n bytes, it is not one whole character, and
    // trimming stops.
    if (!step.valid || step.size != n || !is_white_space(step.code_point)) break;
    text.remove_suffix(n);
  }
  return text;
}

// An optional single "+" and one or more hexadecimal digits of either case that
// fit in 32 bits.
std::expected<std::uint32_t, FlipModeError> parse_hex(std::string_view digits) noexcept {
  // from_chars takes no sign, so a single leading '+' is dropped here; "0x+" then fails as empty.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(FlipModeError::InvalidHex);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // Overflow past 32 bits and trailing non-hex characters both end as InvalidHex.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(FlipModeError::InvalidHex);
  }
  return value;
}

std::expected<std::uint32_t, FlipModeError> parse_piece(std::string_view piece) noexcept {
  if (piece.empty()) return std::unexpected(FlipModeError::EmptyFlag);
  // Only lowercase "0x" counts; "0X1" is compared against the names and fails as UnknownName.
  if (piece.starts_with("0x")) return parse_hex(piece.substr(2));
  for (const NamedFlag& flag : kFlags) {
    if (flag.name == piece) return flag.bits;
  }
  return std::unexpected(FlipModeError::UnknownName);
}

}  // namespace

std::string_view message_of(FlipModeError error) noexcept {
  switch (error) {
    case FlipModeError::EmptyFlag: return "encountered empty flag";
    case FlipModeError::UnknownName: return "unrecognized named flag";
    case FlipModeError::InvalidHex: return "invalid hex flag";
  }
  return "invalid hex flag";
}

std::string to_string(FlipMode mode) {
  std::string out;
  std::uint32_t remaining = mode.bits;
  for (const NamedFlag& flag : kFlags) {
    if (remaining == 0) break;
    // Skips None, and skips Both once Vertical and Horizontal have cleared its bits, so 3 gives
    // "Vertical | Horizontal".
    if (flag.bits != 0 && (mode.bits & flag.bits) == flag.bits && (remaining & flag.bits) != 0) {
      if (!out.empty()) out += " | ";
      out += flag.name;
      remaining &= ~flag.bits;
    }
  }
  if (remaining != 0) {
    if (!out.empty()) out += " | ";
    // Bits outside the named flags, such as 4, append "0x4".
    out += fmt::format("0x{:x}", remaining);
  }
  return out;
}

std::expected<FlipMode, FlipModeError> parse_flip_mode(std::string_view text) {
  // Only a wholly blank text is the empty mode; " | " still fails with EmptyFlag.
  if (trim(text).empty()) return FlipMode{};
  FlipMode mode;
  while (true) {
    const std::size_t bar = text.find('|');
    // With no bar left, substr takes the whole rest as the last piece.
    ZQ_TRY_ASSIGN(const std::uint32_t bits, parse_piece(trim(text.substr(0, bar))));
    mode.bits |= bits;
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return mode;
}

}  // namespace quorvel::model
