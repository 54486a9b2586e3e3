/*
 * Writes and reads the host's effects as JSON objects through Writer and Reader. Writing walks
 * each message and emits every member in a fixed order, with a variable's type as null or as a
 * one-member object named from kKindNames. Reading hands read_record a StructShape and a callback
 * that is called with the member's index in the shape's list. The order of each MemberInfo array
 * must therefore match the cases of its callback. effect_is_finite checks the float, double and
 * colour members apart from reading.
 */
#include "quorvel/model/effect_json.h"

#include <array>
#include <cmath>
#include <type_traits>
#include <variant>

#include "helper-common/try.h"
#include "quorvel/model/record_json.h"

namespace quorvel::model::json {
namespace {

using zq::data::Color;
using zq::data::Effect;
using zq::data::EffectColor;
using zq::data::EffectDirection;
using zq::data::EffectDouble;
using zq::data::EffectFloat;
using zq::data::EffectInt;
using zq::data::EffectVariable;

// Arm names in the order of EffectVariable::Type's alternatives after the empty one, so
// alternative i is named kKindNames[i - 1].
constexpr std::array<std::string_view, 5> kKindNames{"Int", "Float", "Color", "Direction", "Double"};

// The flag is true on uuid, type, color and default_color, the members whose written value can be
// null.
constexpr MemberInfo kEffectMembers[] = {{"uuid", true},           {"enabled", false},  {"name", false},
                                         {"render_id", false},     {"behavior_description", false},
                                         {"category", false},      {"variables", false}};
constexpr StructShape kEffectShape{"struct Effect", "struct Effect with 7 elements", kEffectMembers};

constexpr MemberInfo kUuidMembers[] = {{"string", false}};
constexpr StructShape kUuidShape{"struct Uuid", "struct Uuid with 1 element", kUuidMembers};

constexpr MemberInfo kVariableMembers[] = {{"name", false}, {"description", false}, {"type", true}};
constexpr StructShape kVariableShape{"struct EffectVariable", "struct EffectVariable with 3 elements",
                                     kVariableMembers};

// Shared by the Int, Float and Double shapes, whose members have the same names; only the shapes'
// type names differ.
constexpr MemberInfo kNumberMembers[] = {{"value", false}, {"default_value", false}, {"min", false}, {"max", false}};
constexpr StructShape kIntShape{"struct EffectInt", "struct EffectInt with 4 elements", kNumberMembers};
constexpr StructShape kFloatShape{"struct EffectFloat", "struct EffectFloat with 4 elements", kNumberMembers};
constexpr StructShape kDoubleShape{"struct EffectDouble", "struct EffectDouble with 4 elements", kNumberMembers};

constexpr MemberInfo kColorKindMembers[] = {{"color", true}, {"default_color", true}};
constexpr StructShape kColorKindShape{"struct EffectColor", "struct EffectColor with 2 elements", kColorKindMembers};

constexpr MemberInfo kDirectionMembers[] = {
    {"direction", false}, {"default_direction", false}, {"available_directions", false}};
constexpr StructShape kDirectionShape{"struct EffectDirection", "struct EffectDirection with 3 elements",
                                      kDirectionMembers};

constexpr MemberInfo kColorMembers[] = {{"red", false}, {"green", false}, {"blue", false}, {"alpha", false}};
constexpr StructShape kColorShape{"struct Color", "struct Color with 4 elements", kColorMembers};

// ---- writing ----

void write_color(Writer& w, const Color& c) {
  w.begin_object();
  w.name("red");
  w.f32(c.red);
  w.name("green");
  w.f32(c.green);
  w.name("blue");
  w.f32(c.blue);
  w.name("alpha");
  w.f32(c.alpha);
  w.end_object();
}

// The four members of EffectInt, EffectFloat and EffectDouble.
template <typename Kind, typename WriteNumber>
void write_numbers(Writer& w, const Kind& k, WriteNumber number) {
  w.begin_object();
  w.name("value");
  number(k.value);
  w.name("default_value");
  number(k.default_value);
  w.name("min");
  number(k.min);
  w.name("max");
  number(k.max);
  w.end_object();
}

// The int32 values go through the 64-bit integer writer.
void write_kind(Writer& w, const EffectInt& k) { write_numbers(w, k, [&](std::int32_t v) { w.i64(v); }); }
void write_kind(Writer& w, const EffectFloat& k) { write_numbers(w, k, [&](float v) { w.f32(v); }); }
void write_kind(Writer& w, const EffectDouble& k) { write_numbers(w, k, [&](double v) { w.f64(v); }); }

void write_kind(Writer& w, const EffectColor& k) {
  w.begin_object();
  w.name("color");
  write_optional(w, k.color, [&](const Color& c) { write_color(w, c); });
  w.name("default_color");
  write_optional(w, k.default_color, [&](const Color& c) { write_color(w, c); });
  w.end_object();
}

void write_kind(Writer& w, const EffectDirection& k) {
  w.begin_object();
  w.name("direction");
  w.i64(k.direction);
  w.name("default_direction");
  w.i64(k.default_direction);
  w.name("available_directions");
  // Unsigned, so it goes through the u64 writer; it is read back with read_u32.
  w.u64(k.available_directions);
  w.end_object();
}

void write_variable(Writer& w, const EffectVariable& v) {
  w.begin_object();
  w.name("name");
  w.string(v.name);
  w.name("description");
  w.string(v.description);
  w.name("type");
  // Alternative 0 is the empty arm and is stored as null.
  if (v.type.index() == 0) {
    w.null();
  } else {
    w.begin_object();
    // Skips the empty arm when naming, so index 1 gives "Int".
    w.name(kKindNames[v.type.index() - 1]);
    std::visit(
        [&](const auto& kind) {
          // The empty arm never gets here, but std::visit needs this branch to compile for it.
          if constexpr (!std::is_same_v<std::decay_t<decltype(kind)>, std::monostate>) write_kind(w, kind);
        },
        v.type);
    w.end_object();
  }
  w.end_object();
}

// ---- reading ----

template <typename Kind, typename ReadNumber>
Result<Kind> read_numbers(Reader& r, const StructShape& shape, ReadNumber number) {
  // Indexes follow kNumberMembers; the default case takes index 3, max.
  return read_record<Kind>(r, shape, [&number](Kind& k, Reader& in, std::size_t index) -> Result<void> {
    switch (index) {
      case 0: return assign(k.value, number(in));
      case 1: return assign(k.default_value, number(in));
      case 2: return assign(k.min, number(in));
      default: return assign(k.max, number(in));
    }
  });
}

Result<Color> read_color(Reader& r) {
  return read_record<Color>(r, kColorShape, [](Color& c, Reader& in, std::size_t index) -> Result<void> {
    switch (index) {
      case 0: return assign(c.red, read_f32(in));
      case 1: return assign(c.green, read_f32(in));
      case 2: return assign(c.blue, read_f32(in));
      default: return assign(c.alpha, read_f32(in));
    }
  });
}

Result<EffectColor> read_color_kind(Reader& r) {
  // With no declared return type, both branches must return the same assign result type.
  return read_record<EffectColor>(r, kColorKindShape, [](EffectColor& k, Reader& in, std::size_t index) {
    if (index == 0) return assign(k.color, read_optional(in, read_color));
    return assign(k.default_color, read_optional(in, read_color));
  });
}

Result<EffectDirection> read_direction_kind(Reader& r) {
  return read_record<EffectDirection>(r, kDirectionShape,
                                      [](EffectDirection& k, Reader& in, std::size_t index) -> Result<void> {
    switch (index) {
      case 0: return assign(k.direction, read_i32(in));
      case 1: return assign(k.default_direction, read_i32(in));
      // The default case is index 2, the unsigned member.
      default: return assign(k.available_directions, read_u32(in));
    }
  });
}

// The kind's own object, for the arm at `index` of kKindNames.
Result<EffectVariable::Type> read_kind_body(Reader& r, std::size_t index) {
  // Turns a result holding one kind into a result holding the variant, passing any error through
  // unchanged.
  const auto wrap = [](auto&& kind) -> Result<EffectVariable::Type> {
    ZQ_TRY_ASSIGN(EffectVariable::Type type, std::move(kind));
    return type;
  };
  switch (index) {
    // Cases follow kKindNames: 0 Int, 1 Float, 2 Color, 3 Direction, default Double.
    case 0: return wrap(read_numbers<EffectInt>(r, kIntShape, read_i32));
    case 1: return wrap(read_numbers<EffectFloat>(r, kFloatShape, read_f32));
    case 2: return wrap(read_color_kind(r));
    case 3: return wrap(read_direction_kind(r));
    default: return wrap(read_numbers<EffectDouble>(r, kDoubleShape, read_f64));
  }
}

// The oneof `type`: null (no arm) or {"Arm": {...}}.
Result<EffectVariable::Type> read_kind(Reader& r) {
  ZQ_TRY_ASSIGN(const bool is_null, read_null(r));
  // A null gives the empty arm.
  if (is_null) return EffectVariable::Type{};

  // Peeks past whitespace to choose between a bare string, end of input and an object.
  const int peek = r.peek_after_whitespace();
  if (peek == '"') {
    // A bare name is a unit variant, but every arm carries an object.
    ZQ_TRY(read_variant_name(r, kKindNames));
    // A name that read_variant_name rejects returns that error above; a name it accepts still ends
    // here, since no arm is a unit variant.
    return std::unexpected(ReadError{"invalid type: unit variant, expected newtype variant", 0, false});
  }
  // A negative peek means the input has ended.
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != '{') return std::unexpected(r.peek_error("expected value"));
  // read_tagged_object gets kKindNames and read_kind_body, whose index argument follows that list.
  return read_tagged_object<EffectVariable::Type>(r, kKindNames, read_kind_body);
}

Result<EffectVariable> read_variable(Reader& r) {
  return read_record<EffectVariable>(r, kVariableShape,
                                     [](EffectVariable& v, Reader& in, std::size_t index) -> Result<void> {
    switch (index) {
      case 0: return assign(v.name, read_text(in));
      case 1: return assign(v.description, read_text(in));
      // Index 2 is type, which may be null.
      default: return assign(v.type, read_kind(in));
    }
  });
}

Result<zq::data::Uuid> read_effect_uuid(Reader& r) {
  return read_record<zq::data::Uuid>(
      r, kUuidShape, [](zq::data::Uuid& id, Reader& in, std::size_t) { return assign(id.string, read_text(in)); });
}

// Used only by effect_is_finite, for the colours of a Color arm.
bool finite(const Color& c) noexcept {
  return std::isfinite(c.red) && std::isfinite(c.green) && std::isfinite(c.blue) && std::isfinite(c.alpha);
}

template <typename Kind>
bool numbers_finite(const Kind& k) noexcept {
  return std::isfinite(k.value) && std::isfinite(k.default_value) && std::isfinite(k.min) && std::isfinite(k.max);
}

}  // namespace

void write_effect(Writer& w, const Effect& e) {
  w.begin_object();
  w.name("uuid");
  write_optional(w, e.uuid, [&](const zq::data::Uuid& id) {
    w.begin_object();
    w.name("string");
    w.string(id.string);
    w.end_object();
  });
  w.name("enabled");
  w.boolean(e.enabled);
  w.name("name");
  w.string(e.name);
  w.name("render_id");
  w.string(e.render_id);
  w.name("behavior_description");
  w.string(e.behavior_description);
  w.name("category");
  w.string(e.category);
  w.name("variables");
  w.begin_array();
  for (const EffectVariable& v : e.variables) write_variable(w, v);
  w.end_array();
  w.end_object();
}

Result<Effect> read_effect(Reader& r) {
  return read_record<Effect>(r, kEffectShape, [](Effect& e, Reader& in, std::size_t index) -> Result<void> {
    switch (index) {
      case 0: return assign(e.uuid, read_optional(in, read_effect_uuid));
      case 1: return assign(e.enabled, read_bool(in));
      case 2: return assign(e.name, read_text(in));
      case 3: return assign(e.render_id, read_text(in));
      case 4: return assign(e.behavior_description, read_text(in));
      case 5: return assign(e.category, read_text(in));
      // Index 6, variables, is read element by element with read_variable.
      default: return read_list(in, e.variables, read_variable);
    }
  });
}

bool effect_is_finite(const Effect& e) noexcept {
  for (const EffectVariable& v : e.variables) {
    // Int and Direction arms hold only integers and are not checked.
    if (const auto* f = std::get_if<EffectFloat>(&v.type); f && !numbers_finite(*f)) return false;
    if (const auto* d = std::get_if<EffectDouble>(&v.type); d && !numbers_finite(*d)) return false;
    if (const auto* c = std::get_if<EffectColor>(&v.type)) {
      // An absent colour counts as finite.
      if ((c->color && !finite(*c->color)) || (c->default_color && !finite(*c->default_color))) return false;
    }
  }
  return true;
}

}  // namespace quorvel::model::json
