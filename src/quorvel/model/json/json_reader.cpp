/*
 * Reads JSON bytes by moving a cursor (pos_) forward over input_. Each parse or ignore call
 * consumes one piece of syntax, and a failure comes back as a ReadError that holds a byte offset;
 * to_json_error turns that offset into a line and column only when the error is reported. Numbers
 * are sorted into unsigned, negative or float. Strings are taken straight from the input when they
 * have no escapes and are built in a scratch buffer when they do, and the result is checked as
 * UTF-8. ignore_value skips nested values with a heap stack of brackets; typed readers use
 * enter_level and leave_level for their own nesting, and end, end_seq and end_map to check what
 * follows.
 */
#include "quorvel/model/json/json_reader.h"

#include <cmath>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <locale.h>

#include <fmt/format.h>

#include "base/utf8.h"
#include "helper-common/try.h"
#include "quorvel/model/json/json_writer.h"

namespace quorvel::model::json {
namespace {

bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hex digit; decode_hex_escape treats a negative result as
// an invalid escape.
int hex_value(int c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as UTF-8; for example U+00E9 becomes C3 A9. parse_escape passes it either
// a 16-bit unit that is not a surrogate or a combined pair, which is at most U+10FFFF, so four
// bytes are always enough.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The value of a validated JSON number text as a double; nullopt when its
// magnitude is beyond the double range (a tiny one becomes zero or subnormal).
std::optional<double> to_double(std::string_view text) {
  double value = 0;
  // from_chars gives no value when the number is out of range, so that case falls through to the C
  // library.
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc()) return value;
  // Out of range: ask the C library, which tells overflow (infinity) from
  // underflow (zero or subnormal); always in the "C" locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod needs a NUL-terminated string, and the view points into the input, where the number's
  // bytes go on without a terminator.
  const std::string copy(text);
  // If the "C" locale could not be created, plain strtod is used, which reads in the current
  // locale.
  value = c_locale != locale_t{} ? strtod_l(copy.c_str(), nullptr, c_locale) : std::strtod(copy.c_str(), nullptr);
  // Only overflow gives infinity and is rejected; an underflowed result (zero or subnormal) is
  // kept as the value.
  if (std::isinf(value)) return std::nullopt;
  return value;
}

// The escaped form of a text inside the double quotes of a found-value
// description: quotes, backslashes and control characters escaped.
void append_debug_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F, the C1 control characters.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

float narrow_to_f32(double value) noexcept {
  // Halfway between the largest float and the next power of two rounds up.
  constexpr double kOverflow = 0x1.ffffffp127;
  // A NaN fails this comparison and goes to the cast, which keeps it as NaN.
  if (std::fabs(value) >= kOverflow) {
    return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  // Any value below the threshold rounds to a finite float whose magnitude is at most the largest
  // float, so this cast is defined.
  return static_cast<float>(value);
}

std::string describe(const Number& number) {
  switch (number.kind) {
    // Whole numbers are described by kind, for example "integer `42`" or "integer `-7`".
    case Number::Kind::Unsigned: return fmt::format("integer `{}`", number.u);
    case Number::Kind::Negative: return fmt::format("integer `{}`", number.i);
    case Number::Kind::Float: break;
  }
  std::string text = "floating point `";
  if (std::isfinite(number.f)) {
    // Uses the stored double layout, so 1.5 is described as "floating point `1.5`". append_f64
    // handles only finite values, which is why the other branch spells out NaN and the infinities.
    append_f64(text, number.f);
  } else {
    text += std::isnan(number.f) ? "NaN" : (number.f < 0 ? "-inf" : "inf");
  }
  text += '`';
  return text;
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  append_debug_escaped(out, text);
  out += '"';
  return out;
}

// Offsets point after the byte at fault. In "{\n  x", a peek_error at 'x' has offset 5: one line
// feed comes before it, so line is 2, line_start is 2, and the column is 3, the 1-based place of
// 'x' on its line.
JsonError Reader::to_json_error(const ReadError& e) const {
  const std::size_t offset = std::min(e.offset, input_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (input_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{e.message, line, offset - line_start};
}

// Only space, tab, LF and CR are skipped. The byte returned stays unconsumed, so the caller
// decides whether to eat it.
int Reader::peek_after_whitespace() noexcept {
  while (pos_ < input_.size()) {
    const char c = input_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

// Reads a scalar fully, so the error points after it and can quote its value. For '[' and '{' only
// the opening byte is looked at. If the value itself is malformed, that syntax error is returned
// instead of the type error.
ReadError Reader::peek_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      eat();
      if (auto ident = parse_ident("ull"); !ident) return std::move(ident.error());
      found = "null";
      break;
    case 't':
      eat();
      if (auto ident = parse_ident("rue"); !ident) return std::move(ident.error());
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto ident = parse_ident("alse"); !ident) return std::move(ident.error());
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      auto text = parse_string();
      if (!text) return std::move(text.error());
      found = describe_string(*text);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (peek() == '-' || is_digit(peek())) {
        auto number = parse_number();
        if (!number) return std::move(number.error());
        found = describe(*number);
        break;
      }
      // No JSON value can start with this byte.
      return peek_error("expected value");
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Each byte is consumed before it is compared, so "nulx" fails after the 'x' with "expected
// ident", and "nul" at the end of input fails with EOF.
Result<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= input_.size()) return std::unexpected(error("EOF while parsing a value"));
    const char got = input_[pos_++];
    if (got != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

Result<Number> Reader::parse_number() {
  const std::size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) eat();
  // A lone "-" at the end of input.
  if (pos_ >= input_.size()) return std::unexpected(error("EOF while parsing a value"));
  const int first = peek();
  eat();
  if (!is_digit(first)) return std::unexpected(error("invalid number"));
  bool is_float = false;
  if (first == '0') {
    // A leading zero may not be followed by another digit, so "01" is rejected and the error
    // points after the '1'.
    if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
  } else {
    while (is_digit(peek())) eat();
  }
  // The scan starts at the sign byte if there is one; '-' is not in '1'..'9', so it cannot mark
  // the significand as non-zero.
  bool zero_significand = true;
  for (std::size_t i = start; i < pos_; ++i) {
    if (input_[i] >= '1' && input_[i] <= '9') zero_significand = false;
  }
  if (peek() == '.') {
    is_float = true;
    eat();
    if (!is_digit(peek())) {
      return std::unexpected(peek() < 0 ? peek_error("EOF while parsing a value") : peek_error("invalid number"));
    }
    while (is_digit(peek())) {
      if (peek() != '0') zero_significand = false;
      eat();
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    bool positive_exponent = true;
    if (peek() == '+' || peek() == '-') {
      positive_exponent = peek() == '+';
      eat();
    }
    // An 'e' or an exponent sign at the end of input has no exponent digit.
    if (pos_ >= input_.size()) return std::unexpected(error("EOF while parsing a value"));
    const int digit = peek();
    eat();
    if (!is_digit(digit)) return std::unexpected(error("invalid number"));
    std::int64_t exponent = digit - '0';
    while (is_digit(peek())) {
      exponent = exponent * 10 + (peek() - '0');
      eat();
      // Past INT32_MAX the exponent stops being accumulated. "1e9999999999" is out of range, while
      // "0e9999999999" and "1e-9999999999" read the remaining digits and give a zero that keeps
      // the sign of the number.
      if (exponent > std::numeric_limits<std::int32_t>::max()) {
        // An exponent this large overflows unless the number is zero or tiny.
        if (!zero_significand && positive_exponent) return std::unexpected(error("number out of range"));
        while (is_digit(peek())) eat();
        Number n;
        n.kind = Number::Kind::Float;
        n.f = negative ? -0.0 : 0.0;
        return n;
      }
    }
  }
  const std::string_view text = input_.substr(start, pos_ - start);
  Number n;
  if (!is_float) {
    // The minus sign is stripped because the digits are read as a magnitude into an unsigned type.
    const std::string_view digits = negative ? text.substr(1) : text;
    std::uint64_t magnitude = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (res.ec == std::errc()) {
      if (!negative) {
        n.kind = Number::Kind::Unsigned;
        n.u = magnitude;
        return n;
      }
      // A negative magnitude may be as large as 2^63. For "-9223372036854775808", 0 - magnitude
      // wraps to 2^63 in unsigned arithmetic and converts to INT64_MIN. "-0" gives Negative with i
      // = 0.
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Kind::Negative;
        n.i = static_cast<std::int64_t>(0 - magnitude);
        return n;
      }
    }
    // Beyond the 64-bit ranges: taken as a float.
  }
  // Fractions and exponents come here, and so do whole numbers beyond the 64-bit ranges:
  // "18446744073709551616" (2^64) becomes a float. The slice includes the sign.
  const auto value = to_double(text);
  if (!value) return std::unexpected(error("number out of range"));
  n.kind = Number::Kind::Float;
  n.f = *value;
  return n;
}

// Reads exactly four hex digits, most significant first: "00e9" gives 0xE9. Each byte is consumed
// before it is checked, so an error points after the bad digit.
Result<std::uint16_t> Reader::decode_hex_escape() {
  std::uint16_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= input_.size()) return std::unexpected(error("EOF while parsing a string"));
    const int digit = hex_value(static_cast<unsigned char>(input_[pos_++]));
    if (digit < 0) return std::unexpected(error("invalid escape"));
    value = static_cast<std::uint16_t>(value << 4 | digit);
  }
  return value;
}

// One escape after its backslash. keep = false only checks it (skipped
// strings), in which case \u escapes are not checked for surrogates.
Result<void> Reader::parse_escape(std::string& out, bool keep) {
  if (pos_ >= input_.size()) return std::unexpected(error("EOF while parsing a string"));
  const char c = input_[pos_++];
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  ZQ_TRY_ASSIGN(const std::uint16_t n1, decode_hex_escape());
  // When skipping, only the four hex digits are checked and no code point is appended.
  if (!keep) return {};
  // A unit in the trailing-surrogate range with no leading unit before it is rejected.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed by \u and a trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= input_.size()) return std::unexpected(error("EOF while parsing a string"));
    if (input_[pos_++] != expected) return std::unexpected(error("unexpected end of hex escape"));
  }
  ZQ_TRY_ASSIGN(const std::uint16_t n2, decode_hex_escape());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  append_utf8(out, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

Result<std::string_view> Reader::parse_string_view(std::string& scratch) {
  scratch.clear();
  bool copied = false;  // escapes were resolved into scratch
  // run is where the bytes not yet copied begin; before the first escape, the whole string is
  // still one run in the input.
  std::size_t run = pos_;
  while (true) {
    if (pos_ >= input_.size()) return std::unexpected(error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(input_[pos_]);
    if (c == '"') {
      std::string_view text = input_.substr(run, pos_ - run);
      if (copied) {
        scratch.append(text);
        // Once any escape has been seen, the final run is appended too, so the result lies
        // entirely in scratch. The caller must keep scratch alive as long as it uses the view.
        text = scratch;
      }
      ++pos_;
      // The check runs on the finished text, so raw bytes and bytes produced by escapes are
      // validated together. Bytes of 0x80 and above pass the loop and are judged only here.
      if (!zq::base::is_utf8(text)) return std::unexpected(error("invalid unicode code point"));
      return text;
    }
    if (c == '\\') {
      scratch.append(input_.data() + run, pos_ - run);
      copied = true;
      ++pos_;
      ZQ_TRY(parse_escape(scratch, true));
      run = pos_;
      continue;
    }
    ++pos_;
    // The control byte has already been consumed, so the error offset points after it.
    if (c < 0x20) return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

Result<std::string> Reader::parse_string() {
  std::string scratch;
  ZQ_TRY_ASSIGN(const std::string_view text, parse_string_view(scratch));
  // Comparing data pointers shows which buffer the view came from: a view into scratch is returned
  // as scratch itself, and a view into the input is copied.
  if (text.data() == scratch.data()) return scratch;
  return std::string(text);
}

// Skips a string without building it and without checking UTF-8. scratch only receives the simple
// escapes and is cleared after each one, so it never grows.
Result<void> Reader::ignore_string() {
  std::string scratch;
  while (true) {
    if (pos_ >= input_.size()) return std::unexpected(error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(input_[pos_]);
    ++pos_;
    if (c == '"') return {};
    if (c == '\\') {
      ZQ_TRY(parse_escape(scratch, false));
      scratch.clear();
    } else if (c < 0x20) {
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
  }
}

// Checks only syntax, with no range check, so "1e99999" is accepted here even though parse_number
// rejects it.
Result<void> Reader::ignore_number() {
  // The first byte is "-" or a digit; only the syntax is checked.
  if (peek() == '-') eat();
  const int first = peek();
  // The byte is consumed only if one exists. A lone "-" leaves first at -1 and fails at the else
  // branch.
  if (first >= 0) eat();
  if (first == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
  } else if (is_digit(first)) {
    while (is_digit(peek())) eat();
  } else {
    return std::unexpected(error("invalid number"));
  }
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) return std::unexpected(peek_error("invalid number"));
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const int digit = peek();
    if (digit >= 0) eat();
    if (!is_digit(digit)) return std::unexpected(error("invalid number"));
    while (is_digit(peek())) eat();
  }
  return {};
}

// Reads one value at a time, then closes every level that has ended before the next value. Trace
// for "[1,{}]": '[' is pushed; 1 is read; the comma is eaten; '{' is pushed; '}' pops it with a
// comma now allowed; ']' pops the list; the stack is empty, so the call returns.
Result<void> Reader::ignore_value() {
  // The open arrays and objects, innermost last, as a byte stack on the heap.
  std::string open;
  while (true) {
    // One value.
    const int c = peek_after_whitespace();
    if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
    bool opened = false;
    switch (c) {
      case 'n': eat(); if (auto i = parse_ident("ull"); !i) return i; break;
      case 't': eat(); if (auto i = parse_ident("rue"); !i) return i; break;
      case 'f': eat(); if (auto i = parse_ident("alse"); !i) return i; break;
      case '"': eat(); if (auto s = ignore_string(); !s) return s; break;
      case '[':
      case '{':
        eat();
        // Nesting lives only in this byte stack, so skipped values are not counted against
        // remaining_depth_.
        open += static_cast<char>(c);
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          ZQ_TRY(ignore_number());
          break;
        }
        return std::unexpected(peek_error("expected value"));
    }
    // After the value: close finished levels until one wants another value.
    bool accept_comma = !opened;
    while (true) {
      // A top-level scalar, or a value that closes the outermost container, ends the skip.
      if (open.empty()) return {};
      const char frame = open.back();
      const int next = peek_after_whitespace();
      if (next < 0) {
        return std::unexpected(peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      if (next == ',' && accept_comma) {
        eat();
        break;
      }
      if ((next == ']' && frame == '[') || (next == '}' && frame == '{')) {
        eat();
        open.pop_back();
        // The container just closed is a finished value of the one around it, so a comma may
        // follow.
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return std::unexpected(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      // This break is reached only right after an opening bracket, when neither a comma nor that
      // level's closer comes next.
      break;  // the first value of a fresh level follows
    }
    // For an object, this runs both after a comma and for the first member of a new level.
    if (open.back() == '{') {
      // A member name and its colon come before the value.
      const int quote = peek_after_whitespace();
      if (quote < 0) return std::unexpected(peek_error("EOF while parsing an object"));
      if (quote != '"') return std::unexpected(peek_error("key must be a string"));
      eat();
      ZQ_TRY(ignore_string());
      const int colon = peek_after_whitespace();
      if (colon < 0) return std::unexpected(peek_error("EOF while parsing an object"));
      if (colon != ':') return std::unexpected(peek_error("expected `:`"));
      eat();
    }
  }
}

Result<void> Reader::enter_level() {
  // Starting from 128, the 127th nested level brings the count to 1 and succeeds, and the 128th
  // fails. The count is restored on failure, so calls to leave_level stay balanced.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(peek_error("recursion limit exceeded"));
  }
  return {};
}

Result<void> Reader::end() {
  // Any byte other than whitespace after the record fails, and the error points after that byte.
  if (peek_after_whitespace() >= 0) return std::unexpected(peek_error("trailing characters"));
  return {};
}

Result<void> Reader::end_seq() {
  const int c = peek_after_whitespace();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    // A comma followed by ']' is a trailing comma; a comma followed by anything else means more
    // elements than were read, and is reported as trailing characters.
    if (peek_after_whitespace() == ']') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a list"));
  return std::unexpected(peek_error("trailing characters"));
}

Result<void> Reader::end_map() {
  const int c = peek_after_whitespace();
  if (c == '}') {
    eat();
    return {};
  }
  // A comma here is always reported as a trailing comma, whatever follows it.
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("trailing characters"));
}

}  // namespace quorvel::model::json
