/*
 * Turns an Asset record into compact JSON and back, and compares two records field by field.
 * kMembers and kShape describe the 18 members in the order that to_json writes them;
 * asset_from_json passes that shape to json::record_from_json, which calls read_member with each
 * member's position in kMembers. Anyone who adds, removes or reorders a field must change
 * kMembers, the count in kShape, the sequence in to_json and the cases of read_member together.
 */
#include "quorvel/model/asset.h"

#include <cmath>

#include "base/utf8.h"
#include "helper-common/try.h"
#include "quorvel/model/record_json.h"
#include "quorvel/model/record_key.h"

namespace quorvel::model {
namespace {

// One entry per Asset field, in declaration order. The flag is true exactly for the fields held in
// std::optional, and false for key, url and the three dates that are always set.
constexpr json::MemberInfo kMembers[] = {
    {"key", false},
    {"url", false},
    {"width", true},
    {"height", true},
    {"fps", true},
    {"duration", true},
    {"num_audio_channel", true},
    {"codec_type", true},
    {"artist", true},
    {"title", true},
    {"rotation", true},
    {"media_type", true},
    {"supports_hw_decode", true},
    {"has_alpha", true},
    {"date_triggered", true},
    {"date_created", false},
    {"date_modified", false},
    {"date_last_accessed", false},
};
// The second text counts the 18 entries of kMembers, so it must change with them.
constexpr json::StructShape kShape{"struct Asset", "struct Asset with 18 elements", kMembers};

// Two empty values are equal, and a value never equals an empty one. Two NaNs also count as equal:
// for fps NaN on both sides, plain == gives false but this gives true, so a record that was read
// back from JSON still compares equal to itself.
bool same_float(const std::optional<float>& a, const std::optional<float>& b) noexcept {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return *a == *b || (std::isnan(*a) && std::isnan(*b));
}

// Adapts the enum reader to the single-argument form that json::read_optional calls. It reads the
// same names from kMediaTypeNames that to_json writes through name_of.
json::Result<MediaType> read_media_type(json::Reader& r) {
  return json::read_enum_value<MediaType>(r, kMediaTypeNames);
}

}  // namespace

// All three dates come from the same single date value, so a new asset starts with them equal.
std::expected<Asset, ClockError> Asset::create(std::filesystem::path url) {
  ZQ_TRY_ASSIGN(const Date date, now());
  Asset asset;
  asset.key = Uuid::new_v4();
  asset.url = std::move(url);
  asset.date_created = asset.date_modified = asset.date_last_accessed = date;
  return asset;
}

// The url is compared by its native bytes, so two paths that only differ in their bytes are
// unequal. The two float fields go through same_float.
bool operator==(const Asset& a, const Asset& b) noexcept {
  return a.key == b.key && a.url.native() == b.url.native() && a.width == b.width && a.height == b.height &&
         same_float(a.fps, b.fps) && same_float(a.duration, b.duration) &&
         a.num_audio_channel == b.num_audio_channel && a.codec_type == b.codec_type && a.artist == b.artist &&
         a.title == b.title && a.rotation == b.rotation && a.media_type == b.media_type &&
         a.supports_hw_decode == b.supports_hw_decode && a.has_alpha == b.has_alpha &&
         a.date_triggered == b.date_triggered && a.date_created == b.date_created &&
         a.date_modified == b.date_modified && a.date_last_accessed == b.date_last_accessed;
}

// These three helpers all use kTypePath as the prefix, so asset_key(a.key) gives the same key as
// record_key(a).
std::string record_key(const Asset& asset) { return make_record_key(Asset::kTypePath, asset.key); }
std::string asset_key(const Uuid& key) { return make_record_key(Asset::kTypePath, key); }
std::vector<std::string> asset_keys(std::span<const Uuid> keys) { return make_record_keys(Asset::kTypePath, keys); }

// The url is checked before anything is written, so a path that is not valid UTF-8 gives no
// partial output. An empty optional goes through write_optional and the three dates are written as
// bare numbers. rotation is widened from int32 to the writer's i64, and media_type is written as
// its name.
std::expected<std::string, JsonError> to_json(const Asset& asset) {
  const std::string& url = asset.url.native();
  if (!zq::base::is_utf8(url)) return std::unexpected(JsonError{"path contains invalid UTF-8 characters"});

  json::Writer w;
  const auto u64 = [&](auto v) { w.u64(v); };
  const auto text = [&](const std::string& v) { w.string(v); };
  w.begin_object();
  w.name("key");
  json::write_uuid(w, asset.key);
  w.name("url");
  w.string(url);
  w.name("width");
  json::write_optional(w, asset.width, u64);
  w.name("height");
  json::write_optional(w, asset.height, u64);
  w.name("fps");
  json::write_optional(w, asset.fps, [&](float v) { w.f32(v); });
  w.name("duration");
  json::write_optional(w, asset.duration, [&](float v) { w.f32(v); });
  w.name("num_audio_channel");
  json::write_optional(w, asset.num_audio_channel, u64);
  w.name("codec_type");
  json::write_optional(w, asset.codec_type, text);
  w.name("artist");
  json::write_optional(w, asset.artist, text);
  w.name("title");
  json::write_optional(w, asset.title, text);
  w.name("rotation");
  json::write_optional(w, asset.rotation, [&](std::int32_t v) { w.i64(v); });
  w.name("media_type");
  json::write_optional(w, asset.media_type, [&](MediaType v) { w.string(name_of(v)); });
  w.name("supports_hw_decode");
  json::write_optional(w, asset.supports_hw_decode, [&](bool v) { w.boolean(v); });
  w.name("has_alpha");
  json::write_optional(w, asset.has_alpha, [&](bool v) { w.boolean(v); });
  w.name("date_triggered");
  json::write_optional(w, asset.date_triggered, u64);
  w.name("date_created");
  w.u64(asset.date_created);
  w.name("date_modified");
  w.u64(asset.date_modified);
  w.name("date_last_accessed");
  w.u64(asset.date_last_accessed);
  w.end_object();
  return json::finish(std::move(w));
}

namespace {

// Reads the value of member `index` into the record.
json::Result<void> read_member(Asset& a, json::Reader& in, std::size_t index) {
  // index is a position in kMembers. The default case reads index 17, date_last_accessed. Required
  // fields are read directly, and the optional fields go through read_optional.
  switch (index) {
    case 0: return json::assign(a.key, json::read_uuid(in));
    case 1: return json::assign(a.url, json::read_path(in));
    case 2: return json::assign(a.width, json::read_optional(in, json::read_u32));
    case 3: return json::assign(a.height, json::read_optional(in, json::read_u32));
    case 4: return json::assign(a.fps, json::read_optional(in, json::read_f32));
    case 5: return json::assign(a.duration, json::read_optional(in, json::read_f32));
    case 6: return json::assign(a.num_audio_channel, json::read_optional(in, json::read_u32));
    case 7: return json::assign(a.codec_type, json::read_optional(in, json::read_text));
    case 8: return json::assign(a.artist, json::read_optional(in, json::read_text));
    case 9: return json::assign(a.title, json::read_optional(in, json::read_text));
    case 10: return json::assign(a.rotation, json::read_optional(in, json::read_i32));
    case 11: return json::assign(a.media_type, json::read_optional(in, read_media_type));
    case 12: return json::assign(a.supports_hw_decode, json::read_optional(in, json::read_bool));
    case 13: return json::assign(a.has_alpha, json::read_optional(in, json::read_bool));
    case 14: return json::assign(a.date_triggered, json::read_optional(in, json::read_u64));
    case 15: return json::assign(a.date_created, json::read_u64(in));
    case 16: return json::assign(a.date_modified, json::read_u64(in));
    default: return json::assign(a.date_last_accessed, json::read_u64(in));
  }
}

}  // namespace

std::expected<Asset, JsonError> asset_from_json(std::string_view input) {
  return json::record_from_json<Asset>(input, kShape, read_member);
}

}  // namespace quorvel::model
