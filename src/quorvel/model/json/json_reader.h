// The byte-level JSON reader of stored catalogue values: whitespace,
// literals, numbers, strings (escapes resolved, UTF-8 validated), the skipping
// of any value, and the nesting budget of 128 levels. What the bytes are read
// into is up to the typed readers built on it (record_reader.h).
//
// It reports the first problem with a fixed message and the position where it
// was found (see JsonError). Values that are skipped are walked with a loop and
// an explicit stack, so deep nesting there cannot exhaust the call stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "quorvel/model/json/json_error.h"

namespace quorvel::model::json {

// A failure while reading: the message and the byte offset it points after, or
// no offset yet when a record rule raised it; the enclosing record reader then
// gives it the offset where it was found.
struct ReadError {
  std::string message;
  std::size_t offset = 0;
  bool positioned = false;
};

template <typename T>
using Result = std::expected<T, ReadError>;

// A JSON number as read: a whole number without sign (u) or with a minus sign
// (i; "-0" gives 0), or a float (f) for one with fraction or exponent or beyond
// the 64-bit ranges.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A double rounded to the nearest float; a magnitude beyond the float range
// becomes infinite (spelled out, since a plain cast of such a value is undefined).
float narrow_to_f32(double value) noexcept;

// Description of a found value in "invalid type" and "invalid value" texts.
std::string describe(const Number& number);
std::string describe_string(std::string_view text);  // string "..." with escapes

class Reader {
 public:
  explicit Reader(std::string_view input) noexcept : input_(input) {}

  // Skips whitespace; gives the next byte or -1 at the end of the input.
  int peek_after_whitespace() noexcept;
  int peek() const noexcept { return pos_ < input_.size() ? static_cast<unsigned char>(input_[pos_]) : -1; }
  void eat() noexcept { ++pos_; }
  std::size_t offset() const noexcept { return pos_; }

  // A failure after the bytes consumed so far.
  ReadError error(std::string message) const { return {std::move(message), pos_, true}; }
  // A failure at the byte looked at but not consumed: it points after that byte.
  ReadError peek_error(std::string message) const {
    return {std::move(message), pos_ < input_.size() ? pos_ + 1 : pos_, true};
  }
  // A failure without position gets the current one.
  ReadError fix_position(ReadError e) const {
    if (!e.positioned) {
      e.offset = pos_;
      e.positioned = true;
    }
    return e;
  }
  // Line and column of a failure in the input.
  JsonError to_json_error(const ReadError& e) const;

  // The failure for a value of the wrong kind: reads that value far enough to
  // describe it ("invalid type: map, expected u32").
  ReadError peek_invalid_type(std::string_view expected);

  // The rest of null, true or false after its first byte.
  Result<void> parse_ident(std::string_view rest);
  // A number from its first byte (a "-" or a digit).
  Result<Number> parse_number();
  // A string after its opening quote; escapes resolved, UTF-8 validated.
  Result<std::string> parse_string();
  // The same as a view: into the input when the string has no escapes, else
  // into scratch.
  Result<std::string_view> parse_string_view(std::string& scratch);
  // Any JSON value, checked only for syntax.
  Result<void> ignore_value();

  // Nesting budget of arrays and objects; entering a level that would bring it
  // to zero fails with "recursion limit exceeded".
  Result<void> enter_level();
  void leave_level() noexcept { ++remaining_depth_; }

  // After a record: only whitespace may follow.
  Result<void> end();

  // Closing a list or record read in array form / object form.
  Result<void> end_seq();
  Result<void> end_map();

 private:
  Result<void> ignore_string();
  Result<void> ignore_number();
  Result<void> parse_escape(std::string& out, bool keep);
  Result<std::uint16_t> decode_hex_escape();

  std::string_view input_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
};

}  // namespace quorvel::model::json
