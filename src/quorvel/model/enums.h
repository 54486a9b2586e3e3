// The catalogue's enumerations. Their stored form is the variant's name; the
// order of the variants is their index (the generator reports a media type by
// this index).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::model {

enum class MediaType : std::uint8_t { Unknown = 0, Audio = 1, Image = 2, Video = 3 };

// How a snapshot treats the media's alpha channel. This is the catalogue's own
// enumeration; the host's zq.data AlphaType differs and is mapped on conversion.
enum class AlphaType : std::uint8_t { Straight = 0, Premultiplied = 1, Disabled = 2 };

// Scheduled: a generation is due or under way. Finished: the JPEG file was
// written and the snapshot's url names it. Failed: the last generation failed.
enum class SnapshotState : std::uint8_t { Scheduled = 0, Finished = 1, Failed = 2 };

// Variant names in declaration order.
inline constexpr std::array<std::string_view, 4> kMediaTypeNames{"Unknown", "Audio", "Image", "Video"};
inline constexpr std::array<std::string_view, 3> kAlphaTypeNames{"Straight", "Premultiplied", "Disabled"};
inline constexpr std::array<std::string_view, 3> kSnapshotStateNames{"Scheduled", "Finished", "Failed"};

constexpr std::string_view name_of(MediaType v) noexcept { return kMediaTypeNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name_of(AlphaType v) noexcept { return kAlphaTypeNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name_of(SnapshotState v) noexcept {
  return kSnapshotStateNames[static_cast<std::size_t>(v)];
}

// The media type of a reported content-type index; anything outside 0..3 is Unknown.
constexpr MediaType media_type_from_index(std::int32_t index) noexcept {
  return index >= 0 && index <= 3 ? static_cast<MediaType>(index) : MediaType::Unknown;
}

}  // namespace quorvel::model
