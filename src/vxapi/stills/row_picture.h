// Large PNG and TIFF pictures decoded row by row (libpng, libtiff): the
// file is read a piece at a time rather than whole, and 16-bit values are
// made 8-bit as each row comes, so that only the 8-bit picture is ever held.
#pragma once

#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include "vxapi/source/media_input.h"
#include "vxapi/source/picture_source.h"

namespace vxapi {

struct RowPicture {
  FramePtr frame;  // 8 bits a value: RGB24, RGBA or GRAY8
  // What FFmpeg's decoder describes the stored picture as.
  AVPixelFormat stored_format = AV_PIX_FMT_NONE;
  AVRational sample_aspect_ratio{0, 1};
};

// The picture of a PNG that is not interlaced and holds RGB, RGBA (8 or 16
// bits a value) or 8-bit grey, without a tRNS chunk, as FFmpeg decodes it
// made 8-bit (rounded to the nearest value), with its ICC profile. Nothing
// for any other PNG, a damaged one, or one of more than `most_pixels`:
// FFmpeg decodes those whole.
std::optional<RowPicture> decode_png(const MediaInput& input, std::int64_t most_pixels);

// The picture of a TIFF in strips, its samples side by side, as unsigned
// 8- or 16-bit RGB, RGB with unassociated alpha, or 8-bit grey (black at
// zero), of square pixels or none stated, as FFmpeg decodes it made 8-bit,
// with its ICC profile. Nothing for any other TIFF (tiles, planes, CMYK,
// floats, a palette, pixels of another shape...), a damaged one, or one of
// more than `most_pixels`: FFmpeg decodes those whole.
std::optional<RowPicture> decode_tiff(const MediaInput& input, std::int64_t most_pixels);

// Gives `frame` (its format and size set; one plane of side-by-side
// components) pixels of its own mapped straight from the system, which go
// back to it as the last reference goes: the allocator would keep a large
// picture's memory for later, one arena per thread.
bool map_picture_buffer(AVFrame& frame);

// `picture` (8 bits a value, its components side by side) made `factor`
// times smaller each way, each pixel the mean of the block it stands for;
// null for any other picture.
FramePtr box_reduce(const AVFrame& picture, int factor);

// The same, written over `picture` itself, whose memory past the smaller
// picture goes back to the system: only for a picture that
// map_picture_buffer gave memory and that nothing else refers to. False,
// and `picture` untouched, otherwise.
bool box_reduce_in_place(AVFrame& picture, int factor);

// A 16-bit value rounded to the nearest 8-bit one.
inline std::uint8_t to_8_bits(std::uint32_t value) { return static_cast<std::uint8_t>((value * 255U + 32895U) >> 16); }

}  // namespace vxapi
