// Messages of the protobuf package zq.data: the host's request bodies and
// the description of how a snapshot is rendered (Transformation and below).
//
// Plain values: strings own their text, lists their elements, an optional
// message is std::optional, a oneof is a std::variant whose first
// alternative (std::monostate) means "no arm set", and enumeration fields are
// int32 so that values outside the enumeration survive a round trip.
// Encode, decode and debug forms come from wire.h (zq::wire::encode etc.).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/wire.h"

namespace zq::data {

// Enumeration zq.data.AlphaType (held as int32 in messages).
enum class AlphaType : std::int32_t { Unknown = 0, Straight = 1, Premultiplied = 2 };

// Enumeration zq.data.Direction; every value but None is one bit.
enum class Direction : std::int32_t {
  None = 0,
  TopLeft = 1,
  Top = 2,
  TopRight = 4,
  Left = 8,
  Center = 16,
  Right = 32,
  BottomLeft = 64,
  Bottom = 128,
  BottomRight = 256,
};

// Enumerator names, or an empty view for a value outside the enumeration.
std::string_view alpha_type_name(std::int32_t value) noexcept;
std::string_view direction_name(std::int32_t value) noexcept;

struct Uuid {
  std::string string;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

struct Color {
  float red = 0;
  float green = 0;
  float blue = 0;
  float alpha = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

struct ProductInformation {
  std::string product_name;
  std::string major_version;
  std::string minor_version;
  std::string patch_version;
  std::string build_number;
  std::int64_t build_date = 0;
  friend bool operator==(const ProductInformation&, const ProductInformation&) = default;
};

struct ChangeShowDirectory {
  std::string path;
  friend bool operator==(const ChangeShowDirectory&, const ChangeShowDirectory&) = default;
};

struct AddMediaReference {
  std::string uuid;
  std::string url;
  friend bool operator==(const AddMediaReference&, const AddMediaReference&) = default;
};

struct DuplicateMediaReference {
  std::string source_uuid;
  std::string dest_uuid;
  friend bool operator==(const DuplicateMediaReference&,
                         const DuplicateMediaReference&) = default;
};

struct EffectInt {
  std::int32_t value = 0;
  std::int32_t default_value = 0;
  std::int32_t min = 0;
  std::int32_t max = 0;
  friend bool operator==(const EffectInt&, const EffectInt&) = default;
};

struct EffectFloat {
  float value = 0;
  float default_value = 0;
  float min = 0;
  float max = 0;
  friend bool operator==(const EffectFloat&, const EffectFloat&) = default;
};

struct EffectDouble {
  double value = 0;
  double default_value = 0;
  double min = 0;
  double max = 0;
  friend bool operator==(const EffectDouble&, const EffectDouble&) = default;
};

struct EffectColor {
  std::optional<Color> color;
  std::optional<Color> default_color;
  friend bool operator==(const EffectColor&, const EffectColor&) = default;
};

struct EffectDirection {
  std::int32_t direction = 0;          // Direction
  std::int32_t default_direction = 0;  // Direction
  std::uint32_t available_directions = 0;
  friend bool operator==(const EffectDirection&, const EffectDirection&) = default;
};

struct EffectVariable {
  // Oneof `type`, arms in field order 3..7: Int, Float, Color, Direction, Double.
  using Type =
      std::variant<std::monostate, EffectInt, EffectFloat, EffectColor, EffectDirection, EffectDouble>;

  std::string name;
  std::string description;
  Type type;
  friend bool operator==(const EffectVariable&, const EffectVariable&) = default;
};

struct Effect {
  std::optional<Uuid> uuid;
  bool enabled = false;
  std::string name;
  std::string render_id;
  std::string behavior_description;
  std::string category;
  std::vector<EffectVariable> variables;
  friend bool operator==(const Effect&, const Effect&) = default;
};

struct Transformation {
  std::vector<Effect> effects;
  float position = 0;
  std::int32_t rotation = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float insets_top = 0;
  float insets_left = 0;
  float insets_right = 0;
  float insets_bottom = 0;
  bool flip_horizontally = false;
  bool flip_vertically = false;
  std::int32_t alpha_type = 0;  // AlphaType
  bool use_default_native_rotation = false;
  friend bool operator==(const Transformation&, const Transformation&) = default;
};

struct ApplyTransformation {
  std::string uuid;
  std::optional<Transformation> transformation;
  friend bool operator==(const ApplyTransformation&, const ApplyTransformation&) = default;
};

struct RemoveMediaReferences {
  std::vector<std::string> uuid;
  bool purge_asset = false;
  friend bool operator==(const RemoveMediaReferences&, const RemoveMediaReferences&) = default;
};

struct TriggerMediaReference {
  std::vector<std::string> uuid;
  friend bool operator==(const TriggerMediaReference&, const TriggerMediaReference&) = default;
};

struct Ping {
  std::int32_t id = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};

}  // namespace zq::data
