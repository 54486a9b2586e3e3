// The catalogue record of one media file: its path and the metadata that the
// snapshot generator last reported for it.
//
// Stored as a compact JSON object with its 18 fields in declaration order
// (to_json / asset_from_json), under the key "quorvel::db::models::asset::Asset:"
// and its UUID.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/model/clock.h"
#include "quorvel/model/enums.h"
#include "quorvel/model/json/json_error.h"
#include "quorvel/model/uuid.h"

namespace quorvel::model {

struct Asset {
  static constexpr std::string_view kTypePath = "quorvel::db::models::asset::Asset";

  Uuid key;
  std::filesystem::path url;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<float> fps;
  std::optional<float> duration;
  std::optional<std::uint32_t> num_audio_channel;
  std::optional<std::string> codec_type;
  std::optional<std::string> artist;
  std::optional<std::string> title;
  std::optional<std::int32_t> rotation;
  std::optional<MediaType> media_type;
  std::optional<bool> supports_hw_decode;
  std::optional<bool> has_alpha;
  std::optional<Date> date_triggered;
  Date date_created = 0;
  Date date_modified = 0;
  Date date_last_accessed = 0;

  // A new asset for a media file: a random key, the path unchanged, no metadata,
  // all three dates from one reading of the clock.
  static std::expected<Asset, ClockError> create(std::filesystem::path url);

  // Field-wise equality: paths byte for byte, a NaN float equal to a NaN float.
  friend bool operator==(const Asset& a, const Asset& b) noexcept;
};

std::string record_key(const Asset& asset);
std::string asset_key(const Uuid& key);
std::vector<std::string> asset_keys(std::span<const Uuid> keys);

// Fails only for a url that is not valid UTF-8 ("path contains invalid UTF-8
// characters") or a text field that is not valid UTF-8.
std::expected<std::string, JsonError> to_json(const Asset& asset);
std::expected<Asset, JsonError> asset_from_json(std::string_view json);

}  // namespace quorvel::model
