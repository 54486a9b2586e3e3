/*
 * Gives Transformation its record keys and its JSON object form, and checks that its floats are
 * finite. to_json first calls all_floats_finite and refuses the record if position, an inset or an
 * effect float is NaN or infinite. It then writes the sixteen members in kMembers order, and
 * transformation_from_json passes kShape and read_member to the shared record reader. kMembers,
 * the writer and the switch must list the members in one order.
 */
#include "quorvel/model/transformation.h"

#include <cmath>

#include "quorvel/model/effect_json.h"
#include "quorvel/model/record_json.h"
#include "quorvel/model/record_key.h"

namespace quorvel::model {
namespace {

// Every flag is false, unlike the optional Snapshot members.
constexpr json::MemberInfo kMembers[] = {
    {"key", false},          {"effects", false},      {"position", false},
    {"width", false},        {"height", false},       {"rotation", false},
    {"insets_top", false},   {"insets_left", false},  {"insets_right", false},
    {"insets_bottom", false}, {"flip_mode", false},   {"alpha_type", false},
    {"use_default_native_rotation", false},           {"date_created", false},
    {"date_modified", false}, {"date_last_accessed", false},
};
constexpr json::StructShape kShape{"struct Transformation", "struct Transformation with 16 elements", kMembers};

}  // namespace

std::string record_key(const Transformation& t) { return make_record_key(Transformation::kTypePath, t.key); }
std::string transformation_key(const Uuid& key) { return make_record_key(Transformation::kTypePath, key); }
std::vector<std::string> transformation_keys(std::span<const Uuid> keys) {
  return make_record_keys(Transformation::kTypePath, keys);
}

namespace {

// The record and the message hold their floats under the same names.
template <typename Holder>
bool floats_finite(const Holder& h) noexcept {
  // Checks position and the four insets, then each effect, returning false at the first non-finite
  // value.
  if (!std::isfinite(h.position) || !std::isfinite(h.insets_top) || !std::isfinite(h.insets_left) ||
      !std::isfinite(h.insets_right) || !std::isfinite(h.insets_bottom)) {
    return false;
  }
  // An empty effects list passes.
  for (const auto& effect : h.effects) {
    if (!json::effect_is_finite(effect)) return false;
  }
  return true;
}

}  // namespace

bool all_floats_finite(const Transformation& t) noexcept { return floats_finite(t); }
// The template serves both the record and the zq::data type, since it only needs members with
// these names.
bool all_floats_finite(const zq::data::Transformation& m) noexcept { return floats_finite(m); }

std::expected<std::string, JsonError> to_json(const Transformation& t) {
  // JSON has no form for NaN or infinity; writing one would leave a value that
  // no later read accepts.
  if (!all_floats_finite(t)) return std::unexpected(JsonError{"transformation contains a non-finite number"});

  json::Writer w;
  w.begin_object();
  w.name("key");
  json::write_uuid(w, t.key);
  w.name("effects");
  w.begin_array();
  for (const auto& effect : t.effects) json::write_effect(w, effect);
  w.end_array();
  w.name("position");
  // position is written as f64 and the insets as f32, matching read_f64 and read_f32 below.
  w.f64(t.position);
  w.name("width");
  // The u32 width and height and the i32 rotation go through the 64-bit writers and are read back
  // by read_u32 and read_i32.
  w.u64(t.width);
  w.name("height");
  w.u64(t.height);
  w.name("rotation");
  w.i64(t.rotation);
  w.name("insets_top");
  w.f32(t.insets_top);
  w.name("insets_left");
  w.f32(t.insets_left);
  w.name("insets_right");
  w.f32(t.insets_right);
  w.name("insets_bottom");
  w.f32(t.insets_bottom);
  w.name("flip_mode");
  // flip_mode is written as its text of |-separated flags, parsed back by read_flip_mode.
  w.string(to_string(t.flip_mode));
  w.name("alpha_type");
  w.string(name_of(t.alpha_type));
  w.name("use_default_native_rotation");
  w.boolean(t.use_default_native_rotation);
  w.name("date_created");
  w.u64(t.date_created);
  w.name("date_modified");
  w.u64(t.date_modified);
  w.name("date_last_accessed");
  w.u64(t.date_last_accessed);
  w.end_object();
  return json::finish(std::move(w));
}

namespace {

// Reads the value of member `index` into the record.
json::Result<void> read_member(Transformation& t, json::Reader& in, std::size_t index) {
  switch (index) {
    case 0: return json::assign(t.key, json::read_uuid(in));
    // effects is filled by read_list directly, not through assign.
    case 1: return json::read_list(in, t.effects, json::read_effect);
    case 2: return json::assign(t.position, json::read_f64(in));
    case 3: return json::assign(t.width, json::read_u32(in));
    case 4: return json::assign(t.height, json::read_u32(in));
    case 5: return json::assign(t.rotation, json::read_i32(in));
    case 6: return json::assign(t.insets_top, json::read_f32(in));
    case 7: return json::assign(t.insets_left, json::read_f32(in));
    case 8: return json::assign(t.insets_right, json::read_f32(in));
    case 9: return json::assign(t.insets_bottom, json::read_f32(in));
    // A flip mode text that does not parse fails with the message of its parse error.
    case 10: return json::assign(t.flip_mode, json::read_flip_mode(in));
    case 11: return json::assign(t.alpha_type, json::read_enum_value<AlphaType>(in, kAlphaTypeNames));
    case 12: return json::assign(t.use_default_native_rotation, json::read_bool(in));
    case 13: return json::assign(t.date_created, json::read_u64(in));
    case 14: return json::assign(t.date_modified, json::read_u64(in));
    // default covers index 15, date_last_accessed.
    default: return json::assign(t.date_last_accessed, json::read_u64(in));
  }
}

}  // namespace

std::expected<Transformation, JsonError> transformation_from_json(std::string_view input) {
  return json::record_from_json<Transformation>(input, kShape, read_member);
}

}  // namespace quorvel::model
