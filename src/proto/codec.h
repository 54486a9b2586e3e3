// The description-driven engine behind zq::wire::encode/decode/debug_string.
//
// Every message type M has a Schema<M> (schema.h) that names the message and
// lists its fields in field-number order: Field<M, T> for a plain, optional
// or repeated field (T is the member's type) and Oneof<M, V> for a oneof held
// as std::variant<std::monostate, Arms...>. The templates below walk that
// list; the byte-level work (varints, keys, skipping) is in WireReader and
// WireWriter (wire_io.h). Include only from the codec's own .cpp files and
// tests.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/utf8.h"
#include "proto/wire.h"
#include "proto/wire_io.h"

namespace zq::wire {

// ---- field descriptions ----

struct EnumName {
  // The int32 value an enumeration member may hold; debug_enum looks a field's value up among
  // these pairs when building the debug form.
  std::int32_t value;
  std::string_view name;
};

// Describes one member of M that is not a oneof. T alone picks the branch in every walk below: a
// type in kIsScalar, std::string, std::optional of a message, or std::vector of strings or
// messages. Any other T fails to compile.
template <class M, class T>
struct Field {
  // The constructor is constexpr so that Schema<M>::fields can be a static constexpr tuple.
  // enumerators defaults to an empty span, which debug_value prints as a plain number.
  constexpr Field(std::uint32_t field_number, std::string_view field_name, T M::*field_member,
                  std::span<const EnumName> field_enumerators = {})
      : number(field_number), name(field_name), member(field_member),
        enumerators(field_enumerators) {}

  // The number is the key written on encode and the value dispatch compares on decode. dispatch
  // stops at the first description that matches, so a number repeated in one schema, arms
  // included, is only ever read into the earlier description.
  std::uint32_t number;
  std::string_view name;
  // A pointer to member, so one description reads the value when sizing, writing and printing, and
  // writes it when decoding.
  T M::*member;
  // Only debug_value looks at this list, and only for int32 members. encode and decode carry the
  // number as it is, so values outside the list survive a round trip.
  std::span<const EnumName> enumerators;  // set for enumeration fields (debug form)
};

// One alternative of a oneof. Its number is the key of a length-delimited nested message, and its
// name is printed inside Some(...).
struct Arm {
  std::uint32_t number;
  std::string_view name;  // shown in the debug form: Some(Name(...))
};

// V must list std::monostate first, meaning no arm is set, followed by one message type per arm.
// Every arm is sized, written and read as a nested message.
template <class M, class V>
struct Oneof {
  // The monostate is not an arm: for std::variant<std::monostate, A, B> kArms is 2. The std::array
  // in the constructor then makes a schema that lists any other number of arms fail to compile.
  static constexpr std::size_t kArms = std::variant_size_v<V> - 1;

  constexpr Oneof(std::string_view oneof_name, V M::*oneof_member, std::array<Arm, kArms> oneof_arms)
      : name(oneof_name), member(oneof_member), arms(oneof_arms) {}

  std::string_view name;
  V M::*member;
  std::array<Arm, kArms> arms;  // arm i is variant alternative i + 1
};

// Specialised for every message type in schema.h:
//   static constexpr std::string_view name;   bare type name
//   static constexpr auto fields;             std::tuple of Field / Oneof
template <class M>
struct Schema;


// ---- value kinds ----

template <class T>
struct IsOptional : std::false_type {};
// Every std::optional member is taken as a nested message whose presence is kept. An engaged
// message with all-default fields is still written, as its key plus a zero length.
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
// A std::vector member is a repeated field. Its elements are std::string or messages, and each
// element gets its own key.
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// An exact list of types. Other arithmetic types, such as std::int16_t or char, are not scalars
// here and fail to compile in the walks below.
template <class T>
inline constexpr bool kIsScalar =
    std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
    std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
    std::is_same_v<T, float> || std::is_same_v<T, double>;

// Integers and bool all go out as plain varints; no zigzag or fixed-width integer encoding is
// used.
template <class T>
constexpr WireType scalar_wire_type() {
  if constexpr (std::is_same_v<T, float>) {
    return WireType::ThirtyTwoBit;
  } else if constexpr (std::is_same_v<T, double>) {
    return WireType::SixtyFourBit;
  } else {
    return WireType::Varint;
  }
}

// int32 is sign-extended to 64 bits, uint32 zero-extended.
template <class T>
constexpr std::uint64_t varint_value(T value) {
  // A bool becomes 0 or 1.
  if constexpr (std::is_same_v<T, bool>) {
    return value ? 1 : 0;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  } else {
    return static_cast<std::uint64_t>(value);
  }
}

// Decides whether a scalar is written at all. Every zero value is left out, so a message with only
// default scalars and no strings or nested values encodes to zero bytes.
template <class T>
constexpr bool is_default_scalar(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return value == 0;  // +0 and -0; NaN is not equal to zero and is written
  } else {
    return value == T{};
  }
}

// Must give exactly the number of bytes write_scalar emits. A float takes 4 bytes and a double 8.
// An integer takes its varint length: 1920 needs 11 bits, so two bytes.
template <class T>
std::size_t scalar_size(T value) {
  if constexpr (std::is_same_v<T, float>) {
    return 4;
  } else if constexpr (std::is_same_v<T, double>) {
    return 8;
  } else {
    return varint_size(varint_value(value));
  }
}

template <class T>
void write_scalar(WireWriter& w, T value) {
  if constexpr (std::is_same_v<T, float>) {
    // std::bit_cast keeps the exact bits, so a NaN is sent as it is. A -0 never reaches this
    // point, because is_default_scalar treats it as zero.
    w.fixed32(std::bit_cast<std::uint32_t>(value));
  } else if constexpr (std::is_same_v<T, double>) {
    w.fixed64(std::bit_cast<std::uint64_t>(value));
  } else {
    w.varint(varint_value(value));
  }
}

// On any reader failure this returns false before assigning, so value keeps what it held.
template <class T>
bool read_scalar(WireReader& r, T& value) {
  if constexpr (std::is_same_v<T, float>) {
    std::uint32_t bits = 0;
    if (!r.fixed32(bits)) return false;
    value = std::bit_cast<float>(bits);
  } else if constexpr (std::is_same_v<T, double>) {
    std::uint64_t bits = 0;
    if (!r.fixed64(bits)) return false;
    value = std::bit_cast<double>(bits);
  } else {
    std::uint64_t raw = 0;
    if (!r.varint(raw)) return false;
    if constexpr (std::is_same_v<T, bool>) {
      // Any non-zero varint is true, so 2 decodes as true.
      value = raw != 0;
    } else {
      value = static_cast<T>(raw);  // 32-bit fields keep the low 32 bits
    }
  }
  return true;
}

// ---- encoded length ----

template <class M>
std::size_t body_size(const M& message, SizeRecord& record);

// The slot is opened before the body is measured, so slots come out in the same pre-order in which
// write_nested later calls next_size: a parent's length comes before its children's. The result
// counts key, length prefix and body: a 5-byte body under field 2 takes 1 + 1 + 5 = 7 bytes.
template <class N>
std::size_t nested_size(std::uint32_t number, const N& message, SizeRecord& record) {
  const std::size_t slot = record.open();
  const std::size_t body = body_size(message, record);
  record.close(slot, body);
  return key_size(number) + varint_size(body) + body;
}

// Measures the text as it will be written, not value.size(). utf8_lossy_size counts ill-formed
// bytes at the length of their replacement, so a\xFFb measures 5. The size takes a slot of its own
// so that write_text's next_size stays in step with the nested sizes.
inline std::size_t text_size(std::uint32_t number, std::string_view value, SizeRecord& record) {
  const std::size_t size = base::utf8_lossy_size(value);
  record.close(record.open(), size);
  return key_size(number) + varint_size(size) + size;
}

// Must make the same choices as write_field: the same defaults left out and the same element loop.
// Otherwise the sizes consumed by next_size drift from the writes, and the length check in
// encode_to fails.
template <class M, class T>
std::size_t field_size(const M& message, const Field<M, T>& field, SizeRecord& record) {
  const T& value = message.*field.member;
  if constexpr (kIsScalar<T>) {
    return is_default_scalar(value) ? 0 : key_size(field.number) + scalar_size(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    // An empty string field is left out. An empty element of a repeated string is still written,
    // because the loop below makes no such test.
    return value.empty() ? 0 : text_size(field.number, value, record);
  } else if constexpr (IsOptional<T>::value) {
    // Presence alone decides. A present message whose fields are all default still costs its key
    // and a zero length.
    return value ? nested_size(field.number, *value, record) : 0;
  } else {
    static_assert(IsVector<T>::value);
    std::size_t size = 0;
    for (const auto& element : value) {
      if constexpr (std::is_same_v<typename T::value_type, std::string>) {
        size += text_size(field.number, element, record);
      } else {
        size += nested_size(field.number, element, record);
      }
    }
    return size;
  }
}

// Variant index i selects arms[i - 1], because index 0 is the monostate, which adds nothing.
template <class M, class V>
std::size_t field_size(const M& message, const Oneof<M, V>& oneof, SizeRecord& record) {
  const V& value = message.*oneof.member;
  return std::visit(
      [&](const auto& arm) -> std::size_t {
        using A = std::decay_t<decltype(arm)>;
        if constexpr (std::is_same_v<A, std::monostate>) {
          return 0;
        } else {
          return nested_size(oneof.arms[value.index() - 1].number, arm, record);
        }
      },
      value);
}

// Sums the fields in tuple order, which is also the order write_body and the slot numbering
// follow. The message's own key and length are added by the caller.
template <class M>
std::size_t body_size(const M& message, SizeRecord& record) {
  std::size_t size = 0;
  std::apply([&](const auto&... fields) { ((size += field_size(message, fields, record)), ...); },
             Schema<M>::fields);
  return size;
}

// ---- encoding ----

template <class M>
void write_body(WireWriter& w, const M& message);

// next_size hands back the length that nested_size measured for this same occurrence, because both
// walk the message in the same order.
template <class N>
void write_nested(WireWriter& w, std::uint32_t number, const N& message) {
  w.key(number, WireType::LengthDelimited);
  w.varint(w.next_size());
  write_body(w, message);
}

// The text is written at its recorded lossy size, so ill-formed UTF-8 goes out replaced, never
// raw.
inline void write_text(WireWriter& w, std::uint32_t number, std::string_view value) {
  w.key(number, WireType::LengthDelimited);
  w.text(value, w.next_size());
}

// Leaves out defaults and loops over elements exactly as field_size does.
template <class M, class T>
void write_field(WireWriter& w, const M& message, const Field<M, T>& field) {
  const T& value = message.*field.member;
  if constexpr (kIsScalar<T>) {
    if (!is_default_scalar(value)) {
      w.key(field.number, scalar_wire_type<T>());
      write_scalar(w, value);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.empty()) write_text(w, field.number, value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) write_nested(w, field.number, *value);
  } else {
    for (const auto& element : value) {
      if constexpr (std::is_same_v<typename T::value_type, std::string>) {
        write_text(w, field.number, element);
      } else {
        write_nested(w, field.number, element);
      }
    }
  }
}

// Only the arm that is set is written, under its own number. An unset oneof writes nothing.
template <class M, class V>
void write_field(WireWriter& w, const M& message, const Oneof<M, V>& oneof) {
  const V& value = message.*oneof.member;
  std::visit(
      [&](const auto& arm) {
        using A = std::decay_t<decltype(arm)>;
        if constexpr (!std::is_same_v<A, std::monostate>) {
          write_nested(w, oneof.arms[value.index() - 1].number, arm);
        }
      },
      value);
}

// Writes the fields in tuple order, so the output follows field number when the schema lists
// fields that way.
template <class M>
void write_body(WireWriter& w, const M& message) {
  std::apply([&](const auto&... fields) { (write_field(w, message, fields), ...); },
             Schema<M>::fields);
}

// ---- decoding ----

template <class M>
bool read_body(WireReader& r, M& message, std::size_t end, int budget);

// Merges one length-delimited occurrence into message: the common step of
// optional message fields, list elements and oneof arms.
template <class N>
bool merge_nested(WireReader& r, N& message, WireType type, int budget) {
  // The wire type is checked before the budget, so a wrongly typed field reports its wire type
  // even at the depth limit.
  if (type != WireType::LengthDelimited) return r.fail_wire_type(type, WireType::LengthDelimited);
  // Each nested level spends one unit of budget. When none is left, decoding fails before the
  // length is read.
  if (budget == 0) return r.fail("recursion limit reached");
  std::size_t size = 0;
  if (!r.length(size)) return false;
  // An absolute end offset; read_body stops once the position reaches it.
  const std::size_t end = r.position() + size;
  if (!read_body(r, message, end, budget - 1)) return false;
  // read_body stops only at or after end, so a field that starts inside the length and runs past
  // it lands here. With a length of 2 followed by a 4-byte fixed32, the read finishes 3 bytes
  // beyond end.
  if (r.position() > end) return r.fail("delimited length exceeded");
  return true;
}

template <class M, class T>
bool read_field(WireReader& r, M& message, const Field<M, T>& field, WireType type, int budget) {
  // A reference into the message, so repeated occurrences combine. Scalars and strings are
  // overwritten, so the last one wins; optional messages merge; vectors append.
  T& value = message.*field.member;
  if constexpr (kIsScalar<T>) {
    if (type != scalar_wire_type<T>()) return r.fail_wire_type(type, scalar_wire_type<T>());
    return read_scalar(r, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (type != WireType::LengthDelimited) return r.fail_wire_type(type, WireType::LengthDelimited);
    return r.text(value);
  } else if constexpr (IsOptional<T>::value) {
    // The message is emplaced only when absent, so a second occurrence merges into the first
    // instead of replacing it.
    if (!value) value.emplace();
    return merge_nested(r, *value, type, budget);
  } else {
    using E = typename T::value_type;
    // Each occurrence becomes one new element and is never merged into the previous one.
    E element{};
    if constexpr (std::is_same_v<E, std::string>) {
      if (type != WireType::LengthDelimited) return r.fail_wire_type(type, WireType::LengthDelimited);
      if (!r.text(element)) return false;
    } else {
      if (!merge_nested(r, element, type, budget)) return false;
    }
    value.push_back(std::move(element));
    return true;
  }
}

template <std::size_t I, class V>
bool read_arm(WireReader& r, V& value, WireType type, int budget) {
  // A different arm is replaced by a freshly constructed one. The same arm stays, and the new
  // bytes merge into it.
  if (value.index() != I) value.template emplace<I>();
  return merge_nested(r, std::get<I>(value), type, budget);
}

template <class M, class V>
bool read_field(WireReader& r, M& message, const Oneof<M, V>& oneof, std::size_t arm, WireType type,
                int budget) {
  V& value = message.*oneof.member;
  bool ok = false;
  // std::get needs a constant index, so the runtime arm is compared against each index of a pack,
  // and the matching index calls read_arm<I + 1> to step past the monostate. ok stays false if no
  // index matches, which dispatch never allows, since it passes only indices below arms.size().
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((arm == I ? void(ok = read_arm<I + 1>(r, value, type, budget)) : void()), ...);
  }(std::make_index_sequence<Oneof<M, V>::kArms>{});
  return ok;
}

// Reads one declared field when it has this number; sets handled.
template <class M, class T>
bool dispatch(WireReader& r, M& message, const Field<M, T>& field, std::uint32_t number,
              WireType type, int budget, bool& handled) {
  // Once handled is set, later descriptions do nothing, so the first description with this number
  // wins.
  if (handled || field.number != number) return true;
  handled = true;
  if (read_field(r, message, field, type, budget)) return true;
  // On failure each level appends its own message and field, so the path reads from the innermost
  // field outward.
  r.add_path(Schema<M>::name, field.name);
  return false;
}

template <class M, class V>
bool dispatch(WireReader& r, M& message, const Oneof<M, V>& oneof, std::uint32_t number,
              WireType type, int budget, bool& handled) {
  if (handled) return true;
  // A linear search over the arms. On failure the path names the oneof, not the arm.
  for (std::size_t arm = 0; arm < oneof.arms.size(); ++arm) {
    if (oneof.arms[arm].number != number) continue;
    handled = true;
    if (read_field(r, message, oneof, arm, type, budget)) return true;
    r.add_path(Schema<M>::name, oneof.name);
    return false;
  }
  // No arm has this number. handled stays false, so another description or the skip can take the
  // field.
  return true;
}

template <class M>
bool read_body(WireReader& r, M& message, std::size_t end, int budget) {
  // At the top level end is the input size; nested levels pass their own end.
  while (r.position() < end) {
    std::uint32_t number = 0;
    WireType type = WireType::Varint;
    // A bad key fails without adding a path here; only a failing declared field adds one.
    if (!r.key(number, type)) return false;
    bool handled = false;
    const bool ok = std::apply(
        [&](const auto&... fields) {
          // dispatch returns true for every description that does not match, so the fold stops
          // only when a matching read fails.
          return (dispatch(r, message, fields, number, type, budget, handled) && ...);
        },
        Schema<M>::fields);
    if (!ok) return false;
    // Undeclared numbers are skipped. skip receives the budget, so skipping nested groups spends
    // it too.
    if (!handled && !r.skip(type, number, budget)) return false;
  }
  return true;
}

// ---- debug form ----

void debug_float(std::string& out, double value, bool single);
void debug_enum(std::string& out, std::int32_t value, std::span<const EnumName> names);

template <class M>
void debug_message(std::string& out, const M& message);

// Appends one value in the debug form: true or false, a number, quoted text through debug_text,
// None or Some(...) for an optional, and [a, b] for a list.
template <class T>
void debug_value(std::string& out, const T& value, std::span<const EnumName> names) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    debug_float(out, value, std::is_same_v<T, float>);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_same_v<T, std::int32_t>) {
      // Only int32 fields that have a list of enumerators go through debug_enum; every other
      // integer prints in decimal.
      if (!names.empty()) return debug_enum(out, value, names);
    }
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    debug_text(out, value);
  } else if constexpr (IsOptional<T>::value) {
    if (!value) {
      out += "None";
    } else {
      out += "Some(";
      debug_message(out, *value);
      out += ')';
    }
  } else {
    static_assert(IsVector<T>::value);
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      if constexpr (std::is_same_v<typename T::value_type, std::string>) {
        debug_text(out, element);
      } else {
        debug_message(out, element);
      }
    }
    out += ']';
  }
}

template <class M, class T>
void debug_field(std::string& out, const M& message, const Field<M, T>& field) {
  // Every field is printed as name: value, whether or not it holds its default.
  out += field.name;
  out += ": ";
  debug_value(out, message.*field.member, field.enumerators);
}

template <class M, class V>
void debug_field(std::string& out, const M& message, const Oneof<M, V>& oneof) {
  const V& value = message.*oneof.member;
  out += oneof.name;
  out += ": ";
  std::visit(
      [&](const auto& arm) {
        using A = std::decay_t<decltype(arm)>;
        // An unset oneof prints None; a set one prints Some(ArmName(Message { ... })).
        if constexpr (std::is_same_v<A, std::monostate>) {
          out += "None";
        } else {
          out += "Some(";
          out += oneof.arms[value.index() - 1].name;
          out += '(';
          debug_message(out, arm);
          out += "))";
        }
      },
      value);
}

template <class M>
void debug_message(std::string& out, const M& message) {
  out += Schema<M>::name;
  // A message with no fields prints as its bare name, with no braces.
  if constexpr (std::tuple_size_v<std::decay_t<decltype(Schema<M>::fields)>> > 0) {
    out += " { ";
    bool first = true;
    // first lives outside the lambda, so the separator goes before every field except the first.
    auto one = [&](const auto& field) {
      if (!first) out += ", ";
      first = false;
      debug_field(out, message, field);
    };
    std::apply([&](const auto&... fields) { (one(fields), ...); }, Schema<M>::fields);
    out += " }";
  }
}

}  // namespace zq::wire

// ---- the public operations, instantiated per message type ----

template <class M>
std::size_t zq::wire::encoded_len(const M& message) {
  // The sizes are only summed here; no writer reads them back afterwards.
  SizeRecord no_record(false);
  return body_size(message, no_record);
}

template <class M>
void zq::wire::encode_to(const M& message, Bytes& out) {
  SizeRecord record(true);
  // The bytes already in out stay in front; the message is appended after them.
  const std::size_t start = out.size();
  // One resize to the exact length, then the writer fills the buffer in place through a pointer
  // taken after the resize.
  out.resize(start + body_size(message, record));
  WireWriter writer(out.data() + start, record.sizes());
  write_body(writer, message);
  // Checks that writing used exactly the bytes body_size measured. The check runs only when assert
  // is enabled.
  assert(writer.position() == out.data() + out.size());
}

template <class M>
zq::wire::Bytes zq::wire::encode(const M& message) {
  Bytes bytes;
  encode_to(message, bytes);
  return bytes;
}

template <class M>
std::expected<M, zq::wire::DecodeError> zq::wire::decode(std::span<const std::uint8_t> bytes) {
  WireReader reader(bytes);
  // Starts from a value-initialised message, so fields absent from the input keep their defaults,
  // and empty input decodes to a default message.
  M message{};
  // The whole span is the top-level body, read with the full recursion budget.
  if (!read_body(reader, message, bytes.size(), kRecursionLimit)) {
    return std::unexpected(std::move(reader.error()));
  }
  return message;
}

template <class M>
std::string zq::wire::debug_string(const M& message) {
  std::string out;
  // debug_message only appends, so the form is built into a fresh string.
  debug_message(out, message);
  return out;
}

// Instantiates the operations of zq/wire.h for one message type.
#define ZQ_WIRE_MESSAGE(Type)                                                              \
  template std::size_t zq::wire::encoded_len<Type>(const Type&);                           \
  template void zq::wire::encode_to<Type>(const Type&, zq::wire::Bytes&);                  \
  template zq::wire::Bytes zq::wire::encode<Type>(const Type&);                            \
  template std::expected<Type, zq::wire::DecodeError> zq::wire::decode<Type>(              \
      std::span<const std::uint8_t>);                                                      \
  template std::string zq::wire::debug_string<Type>(const Type&)
