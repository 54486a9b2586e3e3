// How a decoded picture's samples are to be read as colours, and the exact
// conversion of YUV samples into the BGRA that snapshots are made of.
//
// A frame says what its samples mean through four tags: the matrix that made
// YUV from RGB, the range of the codes, the primaries (which red, green and
// blue) and the transfer (how light was encoded). Most pictures are plain
// SDR in BT.601 or BT.709: for those only the matrix and the range matter,
// and YuvToBgra converts them with one rounding and no bias, so that a grey
// stays grey. Wide-gamut and HDR pictures need their light converted too;
// `needs_light_conversion` tells them apart, and filters.h converts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVFrame;

namespace vxapi {

// The luminance of SDR white in HDR pictures, cd/m2 (ITU-R BT.2408).
inline constexpr double kSdrWhiteNits = 203.0;

struct ColourTags {
  AVColorSpace matrix = AVCOL_SPC_BT709;
  bool full_range = false;
  AVColorPrimaries primaries = AVCOL_PRI_BT709;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_BT709;

  friend bool operator==(const ColourTags&, const ColourTags&) = default;
};

// The tags of a decoded YUV picture, with the usual defaults for what its
// stream leaves unsaid: an untagged matrix is BT.709 for video of more than
// 576 lines and BT.601 for smaller video and for still pictures (the rule
// of JPEG, WebP and AVIF); untagged primaries follow the matrix; an untagged
// transfer is the SDR curve; the range is limited unless the frame or its
// pixel format says full.
ColourTags picture_colour(const AVFrame& frame, bool still);

// PQ or HLG: light beyond SDR white, to be tone-mapped.
bool is_hdr(AVColorTransferCharacteristic transfer);

// Whether the picture needs its light converted rather than just its matrix
// undone: HDR, primaries wider than BT.709's family (BT.601's 525- and
// 625-line primaries are shown as BT.709, as every player does), or a
// matrix that is not a linear one (BT.2020 constant luminance, ICtCp).
bool needs_light_conversion(const ColourTags& tags);

// Whether `format` holds YUV (or YCgCo) samples in three or four planes or
// packed, as opposed to RGB, grey or a palette.
bool is_yuv(AVPixelFormat format);

// The 4:4:4 planar format of the same family at which a YUV picture of
// `format` is scaled before YuvToBgra: 8 or 16 bits, with alpha when
// `format` has it.
AVPixelFormat yuv444_for(AVPixelFormat format);

// Whether a decoded picture in `format` can go to YuvToBgra::convert_direct
// as it is, at its own size: planar YUV of 8 to 16 bits (words in this
// machine's order), chroma at full height and at full or half width.
bool converts_directly(AVPixelFormat format);

// Converts planar 4:4:4 YUV samples of one matrix, range and bit depth into
// BGRA. Each output is rounded once, from the exact product; the chroma
// midpoint contributes exactly nothing, so greys come out neutral.
class YuvToBgra {
 public:
  // Nothing for a matrix without linear coefficients, or a depth outside 8 to 16.
  static std::optional<YuvToBgra> make(AVColorSpace matrix, bool full_range, int bits);

  // One row of `width` pixels; `alpha` may be null (opaque). Samples are
  // bytes at 8 bits, 16-bit words above.
  void convert_row(const void* y, const void* u, const void* v, const void* alpha, std::uint8_t* bgra,
                   int width) const noexcept;

  // A whole planar 4:4:4 frame of the depth this converter was made for,
  // into rows of `bgra` that are `stride` bytes apart.
  void convert(const AVFrame& yuv, std::uint8_t* bgra, std::ptrdiff_t stride) const noexcept;

  // A decoded picture of a format that converts_directly() takes, at its own
  // size and at this converter's depth, with no picture in between: chroma
  // of half width is brought to full width by linear interpolation between
  // samples sited at the left pixel of each pair (`centred` false, as video
  // has them) or between the two (true, as JPEG has them). False, with
  // nothing written, when the memory for that cannot be had.
  bool convert_direct(const AVFrame& yuv, bool centred, std::uint8_t* bgra, std::ptrdiff_t stride) const noexcept;

  // Fixed point: outputs carry this many fraction bits before rounding.
  static constexpr int kFractionBits = 21;

  struct Coefficients {
    std::int32_t luma = 0;    // per code of Y, for every channel
    std::int32_t offset = 0;  // black level and rounding, per channel the same
    std::int32_t red_v = 0, green_u = 0, green_v = 0, blue_u = 0;
    std::int32_t red_u = 0, blue_v = 0;  // non-zero for YCgCo only
    std::int32_t chroma_mid = 128;
    std::int32_t alpha_max = 255;
  };
  const Coefficients& coefficients() const { return c_; }

 private:
  explicit YuvToBgra(const Coefficients& c, int bits) : c_(c), bits_(bits) {}
  Coefficients c_;
  int bits_ = 8;
};

}  // namespace vxapi
