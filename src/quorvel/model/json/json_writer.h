// A compact JSON writer for stored catalogue values: no blanks anywhere,
// members in the order they are written, null for absent values.
//
// Numbers: integers in decimal; floats as the shortest decimal text that reads
// back as the same value (25.0, 29.97, 0.001, 1e20, 1.5e-7); a NaN or infinite
// float has no JSON form and is written as null. Strings: ", \ and control
// bytes escaped, everything else copied as its UTF-8 bytes. A string that is
// not valid UTF-8 cannot be written; the writer remembers that and ok() turns
// false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::model::json {

// Appends the float in the layout described above (finite values only).
void append_f32(std::string& out, float value);
void append_f64(std::string& out, double value);

// Appends text as a JSON string. Gives false, and writes nothing, when text is
// not valid UTF-8.
bool append_string(std::string& out, std::string_view text);

class Writer {
 public:
  Writer() { out_.reserve(128); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The member name of the next value in an object.
  void name(std::string_view member);

  void null();
  void boolean(bool value);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f32(float value);   // null when not finite
  void f64(double value);  // null when not finite
  void string(std::string_view text);
  // A string whose text `append` (std::string& -> void) appends to the output
  // as it is: for texts that need no escaping, such as a UUID's.
  template <typename Append>
  void quoted(Append append) {
    before_value();
    out_ += '"';
    append(out_);
    out_ += '"';
  }

  bool ok() const noexcept { return ok_; }
  std::string take() && { return std::move(out_); }

 private:
  void open(char bracket);
  void close(char bracket);
  void before_value();
  template <typename Int>
  void integer(Int value);

  std::string out_;
  std::uint64_t has_items_ = 0;  // one bit per open level: something was written there
  unsigned depth_ = 0;
  bool after_name_ = false;
  bool ok_ = true;
};

}  // namespace quorvel::model::json
