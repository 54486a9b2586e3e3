// The catalogue record of how a snapshot is rendered: the host's effects, the
// position in the media, size, rotation, insets, flips and alpha handling.
//
// Stored as a compact JSON object with its 16 fields in declaration order, the
// effects as the zq.data effect messages themselves (to_json /
// transformation_from_json), under
// "quorvel::db::models::transformation::Transformation:" and its UUID.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/zq_data.h"
#include "quorvel/model/clock.h"
#include "quorvel/model/enums.h"
#include "quorvel/model/flip_mode.h"
#include "quorvel/model/json/json_error.h"
#include "quorvel/model/uuid.h"

namespace quorvel::model {

struct Transformation {
  static constexpr std::string_view kTypePath = "quorvel::db::models::transformation::Transformation";

  Uuid key;
  std::vector<zq::data::Effect> effects;
  double position = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t rotation = 0;
  float insets_top = 0;
  float insets_left = 0;
  float insets_right = 0;
  float insets_bottom = 0;
  FlipMode flip_mode;
  AlphaType alpha_type = AlphaType::Straight;
  bool use_default_native_rotation = false;
  Date date_created = 0;
  Date date_modified = 0;
  Date date_last_accessed = 0;

  friend bool operator==(const Transformation&, const Transformation&) = default;
};

std::string record_key(const Transformation& transformation);
std::string transformation_key(const Uuid& key);
std::vector<std::string> transformation_keys(std::span<const Uuid> keys);

// True when every float of the record, its effects included, is finite: only
// such a record has a stored form.
bool all_floats_finite(const Transformation& transformation) noexcept;
bool all_floats_finite(const zq::data::Transformation& message) noexcept;

// Fails for a record holding a NaN or infinite float ("transformation contains
// a non-finite number") or a text that is not valid UTF-8; every other record
// is written.
std::expected<std::string, JsonError> to_json(const Transformation& transformation);
std::expected<Transformation, JsonError> transformation_from_json(std::string_view json);

}  // namespace quorvel::model
