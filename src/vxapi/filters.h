// The picture work that FFmpeg's filters do for the engine: deinterlacing
// (bwdif) and the conversion of light between colour spaces (zscale, on the
// zimg library). Only pictures that need them go through a filter graph;
// plain progressive SDR video never does.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "vxapi/colour/colour.h"
#include "vxapi/media/media_file.h"
#include "vxapi/vxapi.h"

namespace vxapi {

// `frame` woven from two fields, made whole by bwdif from its own fields and
// those of the frames shown before and after it (either may be null: at the
// start or the end of a stream the frame stands in for its missing
// neighbour). One frame comes out for the one that goes in: the picture shown
// at the time asked for, never a field of a neighbour.
// `top_first` says which field is shown first where the stream's headers
// say it (H.264 without picture timing leaves the frames' own flag at
// bottom first whatever was coded); without it each frame's flag counts.
std::expected<FramePtr, vxResult> deinterlace(AVFrame* before, AVFrame& frame, AVFrame* after,
                                              std::optional<bool> top_first);

// `frame`, whose samples mean what `tags` say, scaled to width x height and
// converted to linear light in BT.709 primaries: planar 32-bit float RGB
// (AV_PIX_FMT_GBRPF32) in which 1.0 is SDR white, 203 cd/m2 for HDR.
std::expected<FramePtr, vxResult> to_linear_bt709(const AVFrame& frame, const ColourTags& tags, int width,
                                                  int height);

// Loads libavfilter at once instead of at the first picture that needs it (a
// process that may open no files later loads it up front); false when it
// cannot be loaded.
bool preload_filters();


}  // namespace vxapi
