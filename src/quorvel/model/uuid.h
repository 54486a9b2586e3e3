// A 128-bit identifier (RFC 4122), as used for catalogue keys and the host's
// media references.
//
// Its text form is 36 lower-case hexadecimal digits in groups of 8, 4, 4, 4
// and 12 joined by hyphens. parse() accepts that form in either letter case,
// the 32-digit form without hyphens, the braced form and the "urn:uuid:" form,
// and otherwise explains what is wrong ("invalid character: ...", "invalid
// length: ...", "invalid group count: ...", "invalid group length ...").
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::model {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() noexcept = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

  static constexpr Uuid nil() noexcept { return Uuid(); }
  // A random version-4 UUID from the system's secure random source.
  static Uuid new_v4() noexcept;
  static std::expected<Uuid, std::string> parse(std::string_view text);

  const Bytes& bytes() const noexcept { return bytes_; }
  bool is_nil() const noexcept;

  std::string to_string() const;              // 36 characters, lower case
  void append_to(std::string& out) const;     // the same, appended
  static constexpr std::size_t kTextLength = 36;

  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// The text of a UUID parse failure in the form the reader and the host protocol
// report: "UUID parsing failed: " and the detail that parse() gave.
std::string uuid_parse_failure(std::string_view detail);

}  // namespace quorvel::model

template <>
struct std::hash<quorvel::model::Uuid> {
  std::size_t operator()(const quorvel::model::Uuid& id) const noexcept;
};
