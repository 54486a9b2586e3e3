// A JPEG photo decoded by libjpeg-turbo at the smallest of its scales that
// a snapshot still needs: a 24-megapixel photo shown as a thumbnail is
// decoded at an eighth of its size, which skips most of the inverse DCT and
// never holds the full picture.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vxapi/source/picture_source.h"

namespace vxapi {

// The ICC profile that a JPEG's APP2 segments carry, put together from its
// chunks; empty when there is none or a chunk is missing.
std::string jpeg_icc_profile(std::span<const std::uint8_t> jpeg);

// The picture of a YCbCr or greyscale JPEG as its planes, scaled by the
// smallest of libjpeg-turbo's factors (1/8 to 1) at which `enough` holds for
// the scaled size (1 when none does), in the pixel format and with the
// colour tags and ICC profile that FFmpeg's decoder gives the full-size
// picture. Nothing for a JPEG it does not decode that way (CMYK, RGB,
// 12-bit, lossless, or one it cannot read), or one of more than
// `most_pixels`: FFmpeg takes those.
std::optional<FramePtr> decode_jpeg_scaled(std::span<const std::uint8_t> jpeg, const SizeCheck& enough,
                                           std::int64_t most_pixels);

}  // namespace vxapi
