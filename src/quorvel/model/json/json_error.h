// The failure of writing or reading a stored catalogue value.
//
// A reading failure has a position: to_string() gives the message followed by
// " at line L column C". A writing failure has none (line 0) and prints as the
// bare message, for example "path contains invalid UTF-8 characters".
#pragma once

#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace quorvel::model {

struct JsonError {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 when the failure has no position
  std::size_t column = 0;  // bytes since the last line feed before the failure

  bool has_position() const noexcept { return line != 0; }
  std::string to_string() const {
    if (!has_position()) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
  }

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

}  // namespace quorvel::model

template <>
struct fmt::formatter<quorvel::model::JsonError> : fmt::formatter<std::string> {
  auto format(const quorvel::model::JsonError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
