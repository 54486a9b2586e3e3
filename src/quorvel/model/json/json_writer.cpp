/*
 * Writes stored catalogue values as compact JSON into out_. Each value method first calls
 * before_value, which adds a comma when the current level already has an item; name() sets
 * after_name_ so that the member's value gets no comma. The per-level item flags are the bits of
 * one 64-bit word, indexed by depth. Floats use a fixed shortest round-trip layout, non-finite
 * floats are written as null, and a text that is not valid UTF-8 writes no string and clears ok_.
 */
#include "quorvel/model/json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace quorvel::model::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the shortest round-trip digits of a finite, non-zero magnitude in the
// layout of the stored form. max_point is the largest decimal-point position
// written without exponent (13 for f32, 16 for f64); min_point the smallest
// (exclusive) one written as "0.000ddd" (-6 for f32, -5 for f64).
template <typename Float>
void append_float(std::string& out, Float value, int max_point, int min_point) {
  // std::signbit keeps the sign of zero, so -0.0 is written as "-0.0".
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // Scientific form of the shortest round-trip text: "d.ddde+XX".
  char sci[64];
  // With no precision given, scientific to_chars gives the shortest digits that round-trip: 1234.5
  // becomes "1.2345e+03".
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  const std::size_t e_pos = text.find('e');
  char digits[32];
  int n = 0;
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (text[i] != '.') digits[n++] = text[i];
  }
  int sci_exponent = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  // from_chars for integers accepts '-' but not '+', which is why the plus is stripped first and
  // "-04" is read as is.
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), sci_exponent);

  // For 1234.5: digits "12345", n = 5, sci_exponent 3, so k = 4 and e = -1, which takes the second
  // branch and writes "1234.5".
  const int k = sci_exponent + 1;  // position of the decimal point after the first digit
  const int e = k - n;             // exponent of the integer digit string
  const std::string_view d(digits, static_cast<std::size_t>(n));
  // 100 gives digits "1" with k = 3 and e = 2, written as "100.0". As a double, 0.00012 has k =
  // -3, which is above -5, and is written as "0.00012". 1e20 has k = 21, which is over 16, and is
  // written as "1e20".
  if (e >= 0 && k <= max_point) {
    out += d;
    out.append(static_cast<std::size_t>(e), '0');
    out += ".0";
  } else if (k > 0 && k <= max_point) {
    out += d.substr(0, static_cast<std::size_t>(k));
    out += '.';
    out += d.substr(static_cast<std::size_t>(k));
  } else if (k > min_point && k <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-k), '0');
    out += d;
  } else {
    out += d[0];
    if (n > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    char exp_buf[8];
    const auto exp_res = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, k - 1);
    out.append(exp_buf, exp_res.ptr);
  }
}

}  // namespace

void append_f32(std::string& out, float value) { append_float(out, value, 13, -6); }
void append_f64(std::string& out, double value) { append_float(out, value, 16, -5); }

bool append_string(std::string& out, std::string_view text) {
  if (!zq::base::is_utf8(text)) return false;
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0x0F]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
  return true;
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  ++depth_;
  // Clears the new level's bit so that its first item is written without a comma.
  if (depth_ < 64) has_items_ &= ~(std::uint64_t{1} << depth_);
}

void Writer::close(char bracket) {
  out_ += bracket;
  // The closing bracket follows the last item directly and does not call before_value, so no comma
  // comes before it.
  --depth_;
}

void Writer::before_value() {
  if (after_name_) {
    after_name_ = false;
    return;
  }
  if (depth_ == 0 || depth_ >= 64) return;
  const std::uint64_t bit = std::uint64_t{1} << depth_;
  if (has_items_ & bit) out_ += ',';
  has_items_ |= bit;
}

void Writer::name(std::string_view member) {
  before_value();
  out_ += '"';
  out_ += member;  // member names are plain ASCII identifiers
  out_ += "\":";
  after_name_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

template <typename Int>
void Writer::integer(Int value) {
  before_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void Writer::u64(std::uint64_t value) { integer(value); }
void Writer::i64(std::int64_t value) { integer(value); }

void Writer::f32(float value) {
  before_value();
  if (std::isfinite(value)) {
    append_f32(out_, value);
  } else {
    out_ += "null";
  }
}

void Writer::f64(double value) {
  before_value();
  if (std::isfinite(value)) {
    append_f64(out_, value);
  } else {
    out_ += "null";
  }
}

void Writer::string(std::string_view text) {
  before_value();
  if (!append_string(out_, text)) ok_ = false;
}

}  // namespace quorvel::model::json
