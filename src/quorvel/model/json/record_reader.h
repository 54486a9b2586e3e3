// Typed readers on top of the JSON reader (json_reader.h): the value kinds the
// records use (integers of a given width, floats, booleans, texts, paths,
// enumeration names, optional values, lists and records in object or array
// form), and whole stored documents.
//
// Values of members a record does not have are skipped (Reader::ignore_value);
// the records' own nesting is bounded by their shape and by the reader's depth
// budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helper-common/try.h"
#include "quorvel/model/json/json_error.h"
#include "quorvel/model/json/json_reader.h"

namespace quorvel::model::json {

// Typed readers. Each reads one value at the reader's position.
Result<std::uint8_t> read_u8(Reader& r);
Result<std::uint32_t> read_u32(Reader& r);
Result<std::uint64_t> read_u64(Reader& r);
Result<std::int32_t> read_i32(Reader& r);
Result<float> read_f32(Reader& r);
Result<double> read_f64(Reader& r);
Result<bool> read_bool(Reader& r);
Result<std::string> read_string(Reader& r, std::string_view expected = "a string");
Result<std::filesystem::path> read_path(Reader& r);

// An enumeration value: its name as a string, or {"Name":null}. Gives the
// variant's index in names.
Result<std::size_t> read_enum(Reader& r, std::span<const std::string_view> names);

// The variant name of a string at the reader's position (its opening quote
// next); fails with "unknown variant" for a name not in names.
Result<std::size_t> read_variant_name(Reader& r, std::span<const std::string_view> names);

// A variant that carries a value: "{", the variant name, ":", the value read by
// `body` (Reader&, index -> Result<T>), "}". The reader is at the "{".
template <typename T, typename ReadBody>
Result<T> read_tagged_object(Reader& r, std::span<const std::string_view> names, ReadBody body);

// True (and the null consumed) when the next value is null.
Result<bool> read_null(Reader& r);

// Reads an optional value: null is absent, anything else read by `inner`.
template <typename ReadInner>
auto read_optional(Reader& r, ReadInner inner) -> Result<std::optional<typename decltype(inner(r))::value_type>> {
  using Value = std::optional<typename decltype(inner(r))::value_type>;
  ZQ_TRY_ASSIGN(const bool is_null, read_null(r));
  if (is_null) return Value{};
  ZQ_TRY_ASSIGN(Value value, inner(r));
  return value;
}

// A list: a JSON array whose elements are read, in order, by `element`
// (a callable Reader& -> Result<void>).
template <typename ReadElement>
Result<void> read_seq(Reader& r, ReadElement element);

// The shape of a record: its expectation names and members in declaration
// order. Optional members may be missing in object form.
struct MemberInfo {
  std::string_view name;
  bool optional = false;
};
struct StructShape {
  std::string_view object_name;  // "struct Asset"
  std::string_view array_name;   // "struct Asset with 18 elements"
  std::span<const MemberInfo> members;
};

// Reads a record in object or array form; `member` (Reader&, index ->
// Result<void>) reads the value of member `index` at the reader's position.
template <typename ReadMember>
Result<void> read_struct(Reader& r, const StructShape& shape, ReadMember member);

// Reads a whole stored value with `read` and checks that only whitespace
// follows; converts a failure into its JsonError.
template <typename T, typename ReadValue>
std::expected<T, JsonError> read_document(std::string_view input, ReadValue read) {
  Reader r(input);
  auto value = read(r);
  if (!value) return std::unexpected(r.to_json_error(value.error()));
  if (auto end = r.end(); !end) return std::unexpected(r.to_json_error(end.error()));
  return std::move(*value);
}

// ---- implementation of the templates ----

namespace detail {
// Reads the elements of an array form after its "[": gives false at "]".
Result<bool> next_element(Reader& r, bool& first);
// Reads the next member name of an object form after its "{": gives nullopt at "}".
Result<std::optional<std::string_view>> next_key(Reader& r, bool& first, std::string& scratch);
Result<void> parse_object_colon(Reader& r);
ReadError invalid_length(std::size_t count, std::string_view expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
}  // namespace detail

template <typename ReadElement>
Result<void> read_seq(Reader& r, ReadElement element) {
  const int peek = r.peek_after_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != '[') return std::unexpected(r.peek_invalid_type("a sequence"));
  ZQ_TRY(r.enter_level());
  r.eat();
  Result<void> ret = [&]() -> Result<void> {
    bool first = true;
    while (true) {
      ZQ_TRY_ASSIGN(const bool more, detail::next_element(r, first));
      if (!more) return {};
      ZQ_TRY(element(r));
    }
  }();
  r.leave_level();
  if (!ret) return std::unexpected(r.fix_position(std::move(ret.error())));
  return r.end_seq();
}

template <typename ReadMember>
Result<void> read_struct(Reader& r, const StructShape& shape, ReadMember member) {
  const int peek = r.peek_after_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  Result<void> ret;
  bool array_form = false;
  if (peek == '[') {
    array_form = true;
    ZQ_TRY(r.enter_level());
    r.eat();
    ret = [&]() -> Result<void> {
      bool first = true;
      for (std::size_t i = 0; i < shape.members.size(); ++i) {
        ZQ_TRY_ASSIGN(const bool more, detail::next_element(r, first));
        if (!more) return std::unexpected(detail::invalid_length(i, shape.array_name));
        ZQ_TRY(member(r, i));
      }
      return {};
    }();
    r.leave_level();
  } else if (peek == '{') {
    ZQ_TRY(r.enter_level());
    r.eat();
    ret = [&]() -> Result<void> {
      std::uint64_t seen = 0;  // one bit per member
      bool first = true;
      std::string scratch;
      while (true) {
        ZQ_TRY_ASSIGN(const std::optional<std::string_view>& key, detail::next_key(r, first, scratch));
        if (!key) break;
        std::size_t index = shape.members.size();
        for (std::size_t i = 0; i < shape.members.size(); ++i) {
          if (shape.members[i].name == *key) {
            index = i;
            break;
          }
        }
        if (index == shape.members.size()) {
          ZQ_TRY(detail::parse_object_colon(r));
          ZQ_TRY(r.ignore_value());
          continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << index;
        if (seen & bit) return std::unexpected(detail::duplicate_field(shape.members[index].name));
        seen |= bit;
        // Spelled out rather than ZQ_TRY: each result then ends on its own line
        // instead of at the end of the loop body, which keeps this step (once
        // per member of every record read) a few instructions shorter.
        if (auto colon = detail::parse_object_colon(r); !colon) return colon;
        if (auto got = member(r, index); !got) return got;
      }
      for (std::size_t i = 0; i < shape.members.size(); ++i) {
        if (!shape.members[i].optional && !(seen & (std::uint64_t{1} << i))) {
          return std::unexpected(detail::missing_field(shape.members[i].name));
        }
      }
      return {};
    }();
    r.leave_level();
  } else {
    return std::unexpected(r.peek_invalid_type(shape.object_name));
  }
  // A failure of the record rules points where it was found: a missing field
  // before the closing "}", a short array before its "]".
  if (!ret) return std::unexpected(r.fix_position(std::move(ret.error())));
  return array_form ? r.end_seq() : r.end_map();
}

// A list read into `out`, each element by `element` (Reader& -> Result<T>).
template <typename T, typename ReadElement>
Result<void> read_list(Reader& r, std::vector<T>& out, ReadElement element) {
  out.clear();
  return read_seq(r, [&](Reader& in) -> Result<void> {
    ZQ_TRY_ASSIGN(T&& value, element(in));  // a reference into the result: moved only once
    out.push_back(std::move(value));
    return {};
  });
}

// An enumeration whose variants, in index order, have these names.
template <typename Enum>
Result<Enum> read_enum_value(Reader& r, std::span<const std::string_view> names) {
  ZQ_TRY_ASSIGN(const std::size_t index, read_enum(r, names));
  return static_cast<Enum>(index);
}

template <typename T, typename ReadBody>
Result<T> read_tagged_object(Reader& r, std::span<const std::string_view> names, ReadBody body) {
  ZQ_TRY(r.enter_level());
  r.eat();
  Result<T> value = [&]() -> Result<T> {
    const int c = r.peek_after_whitespace();
    if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (c != '"') return std::unexpected(r.peek_invalid_type("variant identifier"));
    ZQ_TRY_ASSIGN(const std::size_t index, read_variant_name(r, names));
    ZQ_TRY(detail::parse_object_colon(r));
    return body(r, index);
  }();
  r.leave_level();
  if (!value) return value;
  const int close = r.peek_after_whitespace();
  if (close == '}') {
    r.eat();
    return value;
  }
  if (close < 0) return std::unexpected(r.peek_error("EOF while parsing an object"));
  // A second member: the byte looked at is reported at its own column.
  return std::unexpected(r.peek_error("expected value"));
}

// Reads a record of the given shape into a fresh value; `member` (Record&,
// Reader&, index -> Result<void>) reads the value of one member.
template <typename Record, typename ReadMember>
Result<Record> read_record(Reader& r, const StructShape& shape, ReadMember member) {
  Record record{};
  ZQ_TRY(read_struct(r, shape, [&](Reader& in, std::size_t index) { return member(record, in, index); }));
  return record;
}

}  // namespace quorvel::model::json
