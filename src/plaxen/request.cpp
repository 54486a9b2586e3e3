/*
 * Translates a decoded request into the render request the generator passes on, and media
 * properties back into the reply's media info. A request without a transformation gets a default
 * one. On the way, the flip flags and alpha type become the bridge's bit and code constants.
 */
#include "plaxen/request.h"

#include <utility>

#include "plaxen/effects.h"

namespace plaxen {

// Used when the request carries no transformation: a 1920 x 1080 box, the media's native rotation
// rather than one of its own, straight alpha and a position of -1.
zq::data::Transformation default_transformation() {
  zq::data::Transformation t;
  t.position = -1.0F;
  t.rotation = 0;
  t.width = 1920;
  t.height = 1080;
  t.alpha_type = static_cast<std::int32_t>(zq::data::AlphaType::Straight);
  t.use_default_native_rotation = true;
  return t;
}

// Example: both flags give 1 | 2 = 3, which the bridge maps to flipping both ways.
std::uint8_t flip_bits(bool horizontally, bool vertically) {
  return static_cast<std::uint8_t>((horizontally ? plaxen::renderer_bridge::kFlipHorizontal : 0) |
                                   (vertically ? plaxen::renderer_bridge::kFlipVertical : 0));
}

// Any alpha type other than straight or premultiplied becomes kAlphaUnknown, which the bridge
// later renders with alpha disabled.
std::uint8_t alpha_code(std::int32_t alpha_type) {
  switch (alpha_type) {
    case static_cast<std::int32_t>(zq::data::AlphaType::Straight): return plaxen::renderer_bridge::kAlphaStraight;
    case static_cast<std::int32_t>(zq::data::AlphaType::Premultiplied): return plaxen::renderer_bridge::kAlphaPremultiplied;
    default: return plaxen::renderer_bridge::kAlphaUnknown;
  }
}

RenderRequest render_request(const proto::Request& request) {
  // The transformation is copied, so its effects can be moved out below without changing the
  // request.
  zq::data::Transformation t = request.transformation ? *request.transformation : default_transformation();
  return RenderRequest{
      .input = request.input,
      .effects = convert_effects(std::move(t.effects)),
      .insets_left = t.insets_left,
      .insets_top = t.insets_top,
      .insets_right = t.insets_right,
      .insets_bottom = t.insets_bottom,
      .position = t.position,
      .width = t.width,
      .height = t.height,
      .rotation = t.rotation,
      .use_default_native_rotation = t.use_default_native_rotation,
      .flip = flip_bits(t.flip_horizontally, t.flip_vertically),
      .alpha = alpha_code(t.alpha_type),
      .png = false,
  };
}

// The pixel aspect is not copied: the reported size stays the stored one.
proto::MediaInfo media_info(const plaxen::renderer_bridge::MediaProperties& properties, const std::string& input) {
  return proto::MediaInfo{
      .url = input,
      .width = properties.width,
      .height = properties.height,
      .fps = properties.fps,
      .duration = properties.duration,
      .num_audio_channels = properties.num_audio_channels,
      .codec = properties.codec,
      .artist = properties.artist,
      .title = properties.title,
      .rotation = properties.rotation,
      .content_type = properties.content_type,
      .has_alpha_channel = properties.has_alpha_channel,
      .supports_hw_decode = properties.supports_hw_decode,
  };
}

}  // namespace plaxen
