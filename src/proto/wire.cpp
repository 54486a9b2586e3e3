/*
 * Implements the wire reader, the decode-error text and the debug-form helpers. WireReader reads
 * varints, keys, fixed-width numbers, length prefixes and strings from a byte range, moving pos_
 * forward only after a read succeeds. Every failure goes through fail, which stores a description
 * in error_ and returns false, so callers pass the failure up just by returning false. DecodeError
 * turns that description and its path of message and field names into a message or a debug form.
 * debug_text, debug_float and debug_enum append to a caller's string.
 */
#include <fmt/format.h>

#include <limits>

#include "proto/codec.h"

namespace zq::wire {

std::string_view wire_type_name(WireType type) noexcept {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

// A path of one step, Transformation and alpha_type, with the description invalid varint gives
// "failed to decode Protobuf message: Transformation.alpha_type: invalid varint".
std::string DecodeError::to_string() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& step : path) {
    out += step.message;
    out += '.';
    out += step.field;
    out += ": ";
  }
  out += description;
  return out;
}

// The description is quoted through debug_text. The path is printed as pairs, as in DecodeError {
// description: "invalid varint", stack: [("Header", "id")] }.
std::string DecodeError::debug_string() const {
  std::string out = "DecodeError { description: ";
  debug_text(out, description);
  out += ", stack: [";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(\"";
    out += path[i].message;
    out += "\", \"";
    out += path[i].field;
    out += "\")";
  }
  out += "] }";
  return out;
}

// ---- WireReader ----

bool WireReader::fail(std::string description) {
  error_.description = std::move(description);
  // A new failure starts with an empty path, so no steps from an earlier failure stay attached to
  // it.
  error_.path.clear();
  return false;
}

bool WireReader::fail_wire_type(WireType found, WireType expected) {
  return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(found),
                          wire_type_name(expected)));
}

// Each byte gives seven bits, lowest group first, and a byte below 0x80 ends the value. 96 01
// gives 0x16 plus 1 shifted by 7, which is 150. The tenth byte can only hold bit 63, so anything
// above 1 there would overflow.
bool WireReader::varint(std::uint64_t& value) {
  std::uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= size_) return fail("invalid varint");
    const std::uint8_t byte = data_[pos_++];
    if (i == 9 && byte > 1) return fail("invalid varint");
    result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      value = result;
      return true;
    }
  }
  return fail("invalid varint");  // not reached: the tenth byte ends or fails
}

bool WireReader::key(std::uint32_t& number, WireType& type) {
  std::uint64_t raw = 0;
  if (!varint(raw)) return false;
  if (raw > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("invalid key value: {}", raw));
  }
  // The low three bits are the wire type and the rest is the field number. Byte 0A gives type 2
  // (LengthDelimited) and number 1.
  const auto wire = static_cast<std::uint32_t>(raw & 7);
  if (wire > 5) return fail(fmt::format("invalid wire type value: {}", wire));
  number = static_cast<std::uint32_t>(raw >> 3);
  if (number == 0) return fail("invalid tag value: 0");
  type = static_cast<WireType>(wire);
  return true;
}

bool WireReader::fixed32(std::uint32_t& value) {
  if (remaining() < 4) return fail("buffer underflow");
  value = 0;
  // Little-endian: 01 00 00 00 reads as 1.
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 4;
  return true;
}

bool WireReader::fixed64(std::uint64_t& value) {
  if (remaining() < 8) return fail("buffer underflow");
  value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 8;
  return true;
}

bool WireReader::length(std::size_t& value) {
  std::uint64_t raw = 0;
  if (!varint(raw)) return false;
  // Checking against the remaining bytes means a later read of value bytes stays inside the
  // buffer. pos_ still points at the payload start.
  if (raw > remaining()) return fail("buffer underflow");
  value = static_cast<std::size_t>(raw);
  return true;
}

bool WireReader::text(std::string& value) {
  std::size_t size = 0;
  if (!length(size)) return false;
  const std::string_view bytes(reinterpret_cast<const char*>(data_ + pos_), size);
  // The string is validated before it is assigned. On failure value is untouched and pos_ is not
  // advanced.
  if (!base::is_utf8(bytes)) return fail("invalid string value: data is not UTF-8 encoded");
  value.assign(bytes);
  pos_ += size;
  return true;
}

bool WireReader::skip(WireType type, std::uint32_t number, int budget) {
  // Each nested group uses one unit of budget, so budget bounds the group depth. The check runs
  // before any type, so a zero budget fails even a plain varint.
  if (budget == 0) return fail("recursion limit reached");
  switch (type) {
    case WireType::Varint: {
      std::uint64_t ignored = 0;
      return varint(ignored);
    }
    case WireType::SixtyFourBit:
      if (remaining() < 8) return fail("buffer underflow");
      pos_ += 8;
      return true;
    case WireType::ThirtyTwoBit:
      if (remaining() < 4) return fail("buffer underflow");
      pos_ += 4;
      return true;
    case WireType::LengthDelimited: {
      std::size_t size = 0;
      if (!length(size)) return false;
      pos_ += size;
      return true;
    }
    case WireType::StartGroup:
      for (;;) {
        std::uint32_t inner_number = 0;
        WireType inner_type = WireType::Varint;
        if (!key(inner_number, inner_type)) return false;
        if (inner_type == WireType::EndGroup) {
          // An end tag closes the group only when it carries the same number as the start tag.
          if (inner_number != number) return fail("unexpected end group tag");
          return true;
        }
        if (!skip(inner_type, inner_number, budget - 1)) return false;
      }
    case WireType::EndGroup:
      // An end tag with no open group is rejected.
      return fail("unexpected end group tag");
  }
  return fail("unexpected end group tag");  // not reached: key() admits 0..5 only
}

// ---- debug form helpers ----

// Ill-formed UTF-8 is shown byte by byte, so that a log line stays valid
// text whatever a path holds.
void debug_text(std::string& out, std::string_view value) {
  out += '"';
  std::size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      const base::Utf8Step step = base::utf8_step(value.substr(i));
      // A valid step with lead byte C2 has two bytes, so the C1 check below reads value[i + 1]
      // inside the string.
      if (!step.valid) {
        for (std::size_t k = 0; k < step.size; ++k) {
          out += fmt::format("\\x{:02X}", static_cast<unsigned char>(value[i + k]));
        }
      } else if (c == 0xC2 && static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
        // C1 control characters U+0080..U+009F
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(value[i + 1]));
      } else {
        out.append(value.substr(i, step.size));
      }
      // The whole step is consumed at once, so trail bytes are never treated as starts.
      i += step.size;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void debug_float(std::string& out, double value, bool single) {
  // Only NaN compares unequal to itself.
  if (value != value) {
    out += "NaN";
    return;
  }
  // With single set, the value is rounded to float first, so fmt prints the shortest form for
  // float rather than double.
  std::string text = single ? fmt::format("{}", static_cast<float>(value)) : fmt::format("{}", value);
  // Whole numbers get a decimal point, so 3 becomes 3.0. Text containing e, i or n (exponents,
  // inf, nan) is left alone.
  if (text.find_first_of(".ein") == std::string::npos) text += ".0";
  // 1e+20 -> 1e20, 1e-07 -> 1e-7
  if (auto e = text.find('e'); e != std::string::npos) {
    std::string exponent = text.substr(e + 1);
    std::string sign;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      if (exponent[0] == '-') sign = "-";
      exponent.erase(0, 1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    text = text.substr(0, e + 1) + sign + exponent;
  }
  out += text;
}

void debug_enum(std::string& out, std::int32_t value, std::span<const EnumName> names) {
  // The first exact match wins. If nothing matches, the decimal value is printed.
  for (const auto& entry : names) {
    if (entry.value == value) {
      out += entry.name;
      return;
    }
  }
  out += std::to_string(value);
}

}  // namespace zq::wire
