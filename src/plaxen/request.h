// Turning a generator request into renderer parameters, and the renderer's
// findings into the answer's metadata.
#pragma once

#include <cstdint>
#include <string>

#include "plaxen/render.h"
#include "plaxen/renderer_bridge/thumbnail_renderer.h"
#include "proto/plaxen.h"
#include "proto/zq_data.h"

namespace plaxen {

// The transformation of a request that carries none: 1920 x 1080 at the
// first frame (position -1), straight alpha, the media's own rotation.
zq::data::Transformation default_transformation();

// Flip bits: 1 for a horizontal flip, plus 2 for a vertical one.
std::uint8_t flip_bits(bool horizontally, bool vertically);

// Straight (1) -> 0, Premultiplied (2) -> 1, everything else -> 2.
std::uint8_t alpha_code(std::int32_t alpha_type);

// The request's transformation (or the default one when it has none, and
// only then) as renderer parameters.
RenderRequest render_request(const proto::Request& request);

// The answer's metadata: the renderer's properties and the request's input.
proto::MediaInfo media_info(const plaxen::renderer_bridge::MediaProperties& properties, const std::string& input);

}  // namespace plaxen
