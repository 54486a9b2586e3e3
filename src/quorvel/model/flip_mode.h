// The flips applied to a snapshot: a flag set over an unsigned 32-bit value with
// the named flags None = 0, Vertical = 1, Horizontal = 2 and Both = 3. Bits that
// no flag names are kept as they are.
//
// Text form (the stored form): the names of the set flags joined by " | ", then
// any unnamed bits as "0x" and lower-case hexadecimal; 0 is the empty text, 3 is
// "Vertical | Horizontal". Reading also takes "None", "Both" and "0x" pieces.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvel::model {

struct FlipMode {
  static constexpr std::uint32_t kNone = 0;
  static constexpr std::uint32_t kVertical = 1;
  static constexpr std::uint32_t kHorizontal = 2;
  static constexpr std::uint32_t kBoth = 3;

  std::uint32_t bits = 0;

  constexpr bool vertical() const noexcept { return (bits & kVertical) != 0; }
  constexpr bool horizontal() const noexcept { return (bits & kHorizontal) != 0; }

  friend constexpr bool operator==(const FlipMode&, const FlipMode&) = default;
};

// The reading errors; each carries no part of the text that was read.
enum class FlipModeError : std::uint8_t { EmptyFlag, UnknownName, InvalidHex };

// "encountered empty flag", "unrecognized named flag", "invalid hex flag".
std::string_view message_of(FlipModeError error) noexcept;

std::string to_string(FlipMode mode);
// `text` is UTF-8 (a JSON string value); white space around it and around
// each flag is Unicode's.
std::expected<FlipMode, FlipModeError> parse_flip_mode(std::string_view text);

}  // namespace quorvel::model
