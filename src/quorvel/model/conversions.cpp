/*
 * Converts between the host's zq.data Transformation and the Transformation record, and between an
 * Asset and the plaxen MediaInfo. An incoming transformation is checked for finite numbers first,
 * then stamped with a fresh key and one clock reading; the outgoing one narrows the double
 * position back to a float. An Asset with absent metadata reports zeros, empty strings and false,
 * except hardware decoding, which reports true. update_from_media_info makes every metadata field
 * present.
 */
#include "quorvel/model/conversions.h"

#include "helper-common/path_text.h"
#include "quorvel/model/json/json_reader.h"

namespace quorvel::model {
namespace {

// Only Straight and Premultiplied keep their meaning: message 1 gives Straight, 2 gives
// Premultiplied, and 0, 7 or -1 give Disabled.
AlphaType alpha_type_from_message(std::int32_t value) noexcept {
  switch (value) {
    case static_cast<std::int32_t>(zq::data::AlphaType::Straight): return AlphaType::Straight;
    case static_cast<std::int32_t>(zq::data::AlphaType::Premultiplied): return AlphaType::Premultiplied;
    default: return AlphaType::Disabled;  // Unknown and every value outside the enumeration
  }
}

// Disabled goes out as the message's Unknown, so a message that arrived with 0 leaves with 0.
std::int32_t alpha_type_to_message(AlphaType value) noexcept {
  switch (value) {
    case AlphaType::Straight: return static_cast<std::int32_t>(zq::data::AlphaType::Straight);
    case AlphaType::Premultiplied: return static_cast<std::int32_t>(zq::data::AlphaType::Premultiplied);
    case AlphaType::Disabled: break;
  }
  return static_cast<std::int32_t>(zq::data::AlphaType::Unknown);
}

}  // namespace

std::string_view ConversionError::message() const noexcept {
  switch (kind) {
    case Kind::TimeWentBackwards: return ClockError::kMessage;
    case Kind::NonFiniteNumber: return "transformation contains a non-finite number";
  }
  // Reached only for a kind value outside the enumeration.
  return ClockError::kMessage;
}

std::expected<Transformation, ConversionError> transformation_from_message(const zq::data::Transformation& m) {
  // Checked before the clock, so a non-finite message fails with NonFiniteNumber even when the
  // clock would fail too.
  if (!all_floats_finite(m)) return std::unexpected(ConversionError{ConversionError::Kind::NonFiniteNumber});
  const auto date = now();
  if (!date) return std::unexpected(ConversionError{ConversionError::Kind::TimeWentBackwards});
  Transformation t;
  t.key = Uuid::new_v4();
  t.effects = m.effects;
  t.position = static_cast<double>(m.position);
  t.width = m.width;
  t.height = m.height;
  t.rotation = m.rotation;
  t.insets_top = m.insets_top;
  t.insets_left = m.insets_left;
  t.insets_right = m.insets_right;
  t.insets_bottom = m.insets_bottom;
  // Each message flag sets its own bit; with both set the bits are 3.
  t.flip_mode.bits = (m.flip_vertically ? FlipMode::kVertical : 0) | (m.flip_horizontally ? FlipMode::kHorizontal : 0);
  t.alpha_type = alpha_type_from_message(m.alpha_type);
  t.use_default_native_rotation = m.use_default_native_rotation;
  // All three dates come from the single reading above.
  t.date_created = t.date_modified = t.date_last_accessed = *date;
  return t;
}

zq::data::Transformation to_message(const Transformation& t) {
  zq::data::Transformation m;
  m.effects = t.effects;
  // A double at or past halfway beyond the largest float comes out as infinity.
  m.position = json::narrow_to_f32(t.position);  // rounds to nearest
  m.rotation = t.rotation;
  m.width = t.width;
  m.height = t.height;
  m.insets_top = t.insets_top;
  m.insets_left = t.insets_left;
  m.insets_right = t.insets_right;
  m.insets_bottom = t.insets_bottom;
  // Each flag is read from its own bit, so other bits in the record are not sent.
  m.flip_horizontally = t.flip_mode.horizontal();
  m.flip_vertically = t.flip_mode.vertical();
  m.alpha_type = alpha_type_to_message(t.alpha_type);
  m.use_default_native_rotation = t.use_default_native_rotation;
  return m;
}

plaxen::proto::MediaInfo asset_media_info(const Asset& a) {
  plaxen::proto::MediaInfo info;
  info.url = helper_common::path_text(a.url);
  info.width = a.width.value_or(0);
  info.height = a.height.value_or(0);
  info.fps = a.fps.value_or(0.0f);
  info.duration = a.duration.value_or(0.0f);
  info.num_audio_channels = a.num_audio_channel.value_or(0);
  info.codec = a.codec_type.value_or(std::string());
  info.artist = a.artist.value_or(std::string());
  info.title = a.title.value_or(std::string());
  info.rotation = a.rotation.value_or(0);
  info.content_type = static_cast<std::int32_t>(a.media_type.value_or(MediaType::Unknown));
  info.has_alpha_channel = a.has_alpha.value_or(false);
  // An unknown hardware-decode answer is reported as true, unlike the other absent fields.
  info.supports_hw_decode = a.supports_hw_decode.value_or(true);
  return info;
}

void update_from_media_info(Asset& a, plaxen::proto::MediaInfo&& info) {
  a.url = std::filesystem::path(std::move(info.url));
  // Every field is set even when the value is zero or empty, so a width of 0 becomes a present 0
  // rather than absent.
  a.width = info.width;
  a.height = info.height;
  a.fps = info.fps;
  a.duration = info.duration;
  a.num_audio_channel = info.num_audio_channels;
  a.codec_type = std::move(info.codec);
  a.artist = std::move(info.artist);
  a.title = std::move(info.title);
  a.rotation = info.rotation;
  // An index outside 0..3 becomes Unknown.
  a.media_type = media_type_from_index(info.content_type);
  a.supports_hw_decode = info.supports_hw_decode;
  a.has_alpha = info.has_alpha_channel;
}

}  // namespace quorvel::model
