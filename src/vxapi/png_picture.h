// Large PNG pictures decoded row by row with libpng: the file is read a
// piece at a time rather than whole, and 16-bit values are made 8-bit as
// each row comes, so that only the 8-bit picture is ever held.
#pragma once

#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include "vxapi/media_input.h"
#include "vxapi/picture_source.h"

namespace vxengine {

struct PngPicture {
  FramePtr frame;  // 8 bits a value: RGB24, RGBA or GRAY8
  // What FFmpeg's decoder describes the stored picture as.
  AVPixelFormat stored_format = AV_PIX_FMT_NONE;
  AVRational sample_aspect_ratio{0, 1};
};

// The picture of a PNG that is not interlaced and holds RGB, RGBA (8 or 16
// bits a value) or 8-bit grey, without a tRNS chunk, as FFmpeg decodes it
// made 8-bit (rounded to the nearest value), with its ICC profile. Nothing
// for any other PNG, a damaged one, or one of more than `most_pixels`:
// FFmpeg takes those, as before.
std::optional<PngPicture> decode_png(const MediaInput& input, std::int64_t most_pixels);

}  // namespace vxengine
