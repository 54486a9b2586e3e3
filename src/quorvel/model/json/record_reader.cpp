/*
 * Holds the parts of the typed JSON readers that are not templates. Integer and float readers
 * first peek at the next byte and then map the kind of the parsed Number onto the requested type.
 * They tell "invalid type" (a float where an integer is due) apart from "invalid value" (an
 * integer out of range). The element, key and colon steps are the loop bodies that read_seq,
 * read_struct and read_tagged_object in the header call again and again. The record-rule errors
 * are built without a position, and the templates move them through fix_position. Enumerations are
 * read as a name string, or as a one-member object whose value is null.
 */
#include "quorvel/model/json/record_reader.h"

#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "helper-common/try.h"

namespace quorvel::model::json {
namespace {

// The number that is due; any other value is the wrong type.
Result<Number> read_number(Reader& r, std::string_view expected) {
  // Peeking first lets EOF and a value that is not a number get their own messages, so
  // parse_number is only reached on '-' or a digit.
  const int peek = r.peek_after_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != '-' && (peek < '0' || peek > '9')) return std::unexpected(r.peek_invalid_type(expected));
  return r.parse_number();
}

template <typename Int>
Result<Int> read_integer(Reader& r, std::string_view expected) {
  // Every Float becomes "invalid type", even a whole one such as 1.0. An integer out of range,
  // such as 256 for u8, becomes "invalid value".
  ZQ_TRY_ASSIGN(const Number& number, read_number(r, expected));
  switch (number.kind) {
    case Number::Kind::Unsigned:
      if (number.u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        return static_cast<Int>(number.u);
      }
      break;
    case Number::Kind::Negative:
      // "-0" is parsed as Negative; it is let through as zero even for unsigned types, where any
      // other negative value goes on to "invalid value".
      if (number.i == 0) return Int{0};  // -0 is the whole number zero
      if constexpr (std::is_signed_v<Int>) {
        // For i32, -2147483649 lies below the minimum, so it falls through to the "invalid value"
        // error after the switch.
        if (number.i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
          return static_cast<Int>(number.i);
        }
      }
      break;
    case Number::Kind::Float:
      return std::unexpected(r.error(fmt::format("invalid type: {}, expected {}", describe(number), expected)));
  }
  return std::unexpected(r.error(fmt::format("invalid value: {}, expected {}", describe(number), expected)));
}

template <typename Float>
Result<Float> read_float(Reader& r, std::string_view expected) {
  ZQ_TRY_ASSIGN(const Number& number, read_number(r, expected));
  switch (number.kind) {
    case Number::Kind::Unsigned: return static_cast<Float>(number.u);
    case Number::Kind::Negative:
      // Casting the integer 0 would give +0, so -0 is built explicitly to keep the sign that the
      // text had.
      return number.i == 0 ? -Float{0} : static_cast<Float>(number.i);
    case Number::Kind::Float: break;
  }
  if constexpr (std::is_same_v<Float, float>) {
    return narrow_to_f32(number.f);
  } else {
    return number.f;
  }
}

}  // namespace

namespace detail {

Result<bool> next_element(Reader& r, bool& first) {
  // Commas are accepted only between elements. A comma before the first element is not eaten here,
  // so the element reader fails on it. A "]" right after a comma is reported as a trailing comma.
  int c = r.peek_after_whitespace();
  if (c == ']') return false;
  if (c == ',' && !first) {
    r.eat();
    c = r.peek_after_whitespace();
  } else if (c >= 0) {
    if (!first) return std::unexpected(r.peek_error("expected `,` or `]`"));
    first = false;
  } else {
    return std::unexpected(r.peek_error("EOF while parsing a list"));
  }
  if (c == ']') return std::unexpected(r.peek_error("trailing comma"));
  if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  return true;
}

// Follows the same comma rules as next_element, and also requires that each key be a string. The
// name is parsed with scratch as a buffer, so the caller keeps scratch alive while it uses the
// returned view.
Result<std::optional<std::string_view>> next_key(Reader& r, bool& first, std::string& scratch) {
  int c = r.peek_after_whitespace();
  if (c == '}') return std::optional<std::string_view>{};
  if (c == ',' && !first) {
    r.eat();
    c = r.peek_after_whitespace();
  } else if (c >= 0) {
    if (!first) return std::unexpected(r.peek_error("expected `,` or `}`"));
    first = false;
  } else {
    return std::unexpected(r.peek_error("EOF while parsing an object"));
  }
  if (c == '"') {
    r.eat();
    ZQ_TRY_ASSIGN(const std::string_view name, r.parse_string_view(scratch));
    return std::optional<std::string_view>(name);
  }
  if (c == '}') return std::unexpected(r.peek_error("trailing comma"));
  if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  return std::unexpected(r.peek_error("key must be a string"));
}

// Only eats the colon; the member's value is read by whoever calls this.
Result<void> parse_object_colon(Reader& r) {
  const int c = r.peek_after_whitespace();
  if (c == ':') {
    r.eat();
    return {};
  }
  if (c < 0) return std::unexpected(r.peek_error("EOF while parsing an object"));
  return std::unexpected(r.peek_error("expected `:`"));
}

// These errors carry no position of their own. The templates pass them through fix_position, so
// they point at where the reader stopped, for example after the "{" of "{}" for a missing field.
ReadError invalid_length(std::size_t count, std::string_view expected) {
  return ReadError{fmt::format("invalid length {}, expected {}", count, expected), 0, false};
}

ReadError missing_field(std::string_view name) {
  return ReadError{fmt::format("missing field `{}`", name), 0, false};
}

ReadError duplicate_field(std::string_view name) {
  return ReadError{fmt::format("duplicate field `{}`", name), 0, false};
}

}  // namespace detail

Result<std::uint8_t> read_u8(Reader& r) { return read_integer<std::uint8_t>(r, "u8"); }
Result<std::uint32_t> read_u32(Reader& r) { return read_integer<std::uint32_t>(r, "u32"); }
Result<std::uint64_t> read_u64(Reader& r) { return read_integer<std::uint64_t>(r, "u64"); }
Result<std::int32_t> read_i32(Reader& r) { return read_integer<std::int32_t>(r, "i32"); }
Result<float> read_f32(Reader& r) { return read_float<float>(r, "f32"); }
Result<double> read_f64(Reader& r) { return read_float<double>(r, "f64"); }

// Only the first letter is eaten before parse_ident checks the rest, so "tru}" fails as "expected
// ident".
Result<bool> read_bool(Reader& r) {
  const int peek = r.peek_after_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek == 't' || peek == 'f') {
    r.eat();
    ZQ_TRY(r.parse_ident(peek == 't' ? "rue" : "alse"));
    return peek == 't';
  }
  return std::unexpected(r.peek_invalid_type("a boolean"));
}

// The expected text shapes the message, as in read_path's "path string".
Result<std::string> read_string(Reader& r, std::string_view expected) {
  const int peek = r.peek_after_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != '"') return std::unexpected(r.peek_invalid_type(expected));
  r.eat();
  return r.parse_string();
}

Result<std::filesystem::path> read_path(Reader& r) {
  ZQ_TRY_ASSIGN(std::filesystem::path path, read_string(r, "path string"));
  return path;
}

// The caller must have peeked the opening quote, which this eats. Matching is exact and
// case-sensitive, so "audio" does not match `Audio`. The error is raised at the reader's position
// after the string, and it lists every name in index order.
Result<std::size_t> read_variant_name(Reader& r, std::span<const std::string_view> names) {
  r.eat();
  ZQ_TRY_ASSIGN(const std::string& name, r.parse_string());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  std::string list;
  for (std::string_view candidate : names) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", candidate);
  }
  return std::unexpected(r.error(fmt::format("unknown variant `{}`, expected one of {}", name, list)));
}

// Neither null nor a number is a type an enumeration accepts, so both give "expected value" rather
// than "invalid type".
Result<std::size_t> read_enum(Reader& r, std::span<const std::string_view> names) {
  const int peek = r.peek_after_whitespace();
  if (peek == '"') return read_variant_name(r, names);
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != '{') return std::unexpected(r.peek_error("expected value"));
  // {"Name":null}: the variant carries the unit value.
  return read_tagged_object<std::size_t>(r, names, [](Reader& in, std::size_t index) -> Result<std::size_t> {
    const int v = in.peek_after_whitespace();
    if (v < 0) return std::unexpected(in.peek_error("EOF while parsing a value"));
    if (v != 'n') return std::unexpected(in.peek_invalid_type("unit"));
    in.eat();
    ZQ_TRY(in.parse_ident("ull"));
    return index;
  });
}

// Any other byte, EOF included, gives false without eating anything, so the inner reader reports
// it. An "n" that is not followed by "ull" fails.
Result<bool> read_null(Reader& r) {
  if (r.peek_after_whitespace() != 'n') return false;
  r.eat();
  ZQ_TRY(r.parse_ident("ull"));
  return true;
}

}  // namespace quorvel::model::json
