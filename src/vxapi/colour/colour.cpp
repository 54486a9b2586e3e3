#include "vxapi/colour/colour.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <thread>

extern "C" {
#include <libavutil/csp.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "vxapi/cores.h"

namespace vxapi {

namespace {

// The largest video of standard definition (576 lines, PAL); taller untagged
// video is taken for HD, whose matrix is BT.709.
constexpr int kStandardDefinitionLines = 576;

bool is_full_range_format(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: case AV_PIX_FMT_YUVJ422P: case AV_PIX_FMT_YUVJ444P: case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return false;
  }
}

bool is_linear_matrix(AVColorSpace matrix) {
  switch (matrix) {
    case AVCOL_SPC_BT709: case AVCOL_SPC_FCC: case AVCOL_SPC_BT470BG: case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M: case AVCOL_SPC_YCGCO: case AVCOL_SPC_BT2020_NCL:
      return true;
    default:
      return false;
  }
}

std::int32_t fixed(double value) {
  return static_cast<std::int32_t>(std::lround(std::ldexp(value, YuvToBgra::kFractionBits)));
}

std::uint8_t to_byte(std::int32_t value) noexcept {
  value >>= YuvToBgra::kFractionBits;
  return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// The conversion of one row. Written so that the compiler vectorises it;
// each sample size is built twice, for AVX2 and for the baseline, and the
// one for the processor picked at load time.
template <class Sample>
[[gnu::always_inline]] inline void convert_samples(const Sample* __restrict y, const Sample* __restrict u,
                                                   const Sample* __restrict v, const Sample* __restrict alpha,
                                                   std::uint8_t* __restrict out, int width,
                                                   const YuvToBgra::Coefficients& c) noexcept {
  const std::int32_t luma = c.luma, offset = c.offset, mid = c.chroma_mid;
  const std::int32_t red_u = c.red_u, red_v = c.red_v, green_u = c.green_u, green_v = c.green_v;
  const std::int32_t blue_u = c.blue_u, blue_v = c.blue_v;
  for (int x = 0; x < width; ++x) {
    const std::int32_t light = static_cast<std::int32_t>(y[x]) * luma + offset;
    const std::int32_t cb = static_cast<std::int32_t>(u[x]) - mid;
    const std::int32_t cr = static_cast<std::int32_t>(v[x]) - mid;
    out[4 * x] = to_byte(light + blue_u * cb + blue_v * cr);
    out[4 * x + 1] = to_byte(light + green_u * cb + green_v * cr);
    out[4 * x + 2] = to_byte(light + red_u * cb + red_v * cr);
  }
  if (alpha == nullptr) {
    for (int x = 0; x < width; ++x) out[4 * x + 3] = 255;
    return;
  }
  const std::int32_t max = c.alpha_max;
  for (int x = 0; x < width; ++x) {
    out[4 * x + 3] = static_cast<std::uint8_t>((static_cast<std::int32_t>(alpha[x]) * 255 + max / 2) / max);
  }
}

// The row conversions are cloned for AVX2 and picked by an ifunc resolver as
// the program loads. ThreadSanitizer instruments that resolver, which then runs
// before its runtime is set up and crashes the program; its builds take the
// plain version.
#if defined(__SANITIZE_THREAD__)
#define ZQ_ROW_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZQ_ROW_CLONES
#endif
#endif
#ifndef ZQ_ROW_CLONES
#define ZQ_ROW_CLONES __attribute__((target_clones("avx2", "default")))
#endif

ZQ_ROW_CLONES void convert_bytes(
    const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, const std::uint8_t* alpha,
    std::uint8_t* out, int width, const YuvToBgra::Coefficients& c) noexcept {
  convert_samples(y, u, v, alpha, out, width, c);
}

ZQ_ROW_CLONES void convert_words(
    const std::uint16_t* y, const std::uint16_t* u, const std::uint16_t* v, const std::uint16_t* alpha,
    std::uint8_t* out, int width, const YuvToBgra::Coefficients& c) noexcept {
  convert_samples(y, u, v, alpha, out, width, c);
}

}  // namespace

ColourTags picture_colour(const AVFrame& frame, bool still) {
  ColourTags tags;
  tags.full_range =
      frame.color_range == AVCOL_RANGE_JPEG || is_full_range_format(static_cast<AVPixelFormat>(frame.format));
  tags.matrix = frame.colorspace;
  if (tags.matrix == AVCOL_SPC_UNSPECIFIED || tags.matrix == AVCOL_SPC_RESERVED || tags.matrix == AVCOL_SPC_RGB) {
    tags.matrix = !still && frame.height > kStandardDefinitionLines ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
  }
  tags.primaries = frame.color_primaries;
  if (tags.primaries == AVCOL_PRI_UNSPECIFIED || tags.primaries == AVCOL_PRI_RESERVED ||
      tags.primaries == AVCOL_PRI_RESERVED0) {
    const bool wide = tags.matrix == AVCOL_SPC_BT2020_NCL || tags.matrix == AVCOL_SPC_BT2020_CL;
    tags.primaries = wide ? AVCOL_PRI_BT2020 : AVCOL_PRI_BT709;
  }
  tags.transfer = frame.color_trc;
  if (tags.transfer == AVCOL_TRC_UNSPECIFIED || tags.transfer == AVCOL_TRC_RESERVED ||
      tags.transfer == AVCOL_TRC_RESERVED0) {
    tags.transfer = AVCOL_TRC_BT709;
  }
  return tags;
}

bool is_hdr(AVColorTransferCharacteristic transfer) {
  return transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67;
}

bool needs_light_conversion(const ColourTags& tags) {
  switch (tags.primaries) {
    case AVCOL_PRI_BT709: case AVCOL_PRI_BT470BG: case AVCOL_PRI_SMPTE170M: case AVCOL_PRI_SMPTE240M:
      break;
    default:
      return true;  // BT.2020, P3, film, System M ...
  }
  return is_hdr(tags.transfer) || !is_linear_matrix(tags.matrix);
}

bool is_yuv(AVPixelFormat format) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (desc == nullptr) return false;
  constexpr auto kNotYuv = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL |
                           AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER;
  // XYZ (digital cinema's JPEG 2000) carries no flag of its own.
  const bool xyz = format == AV_PIX_FMT_XYZ12LE || format == AV_PIX_FMT_XYZ12BE;
  return (desc->flags & kNotYuv) == 0 && desc->nb_components >= 3 && !xyz;
}

AVPixelFormat yuv444_for(AVPixelFormat format) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  const int bits = desc != nullptr ? desc->comp[0].depth : 8;
  const bool alpha = desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  if (bits <= 8) return alpha ? AV_PIX_FMT_YUVA444P : AV_PIX_FMT_YUV444P;
  // Deeper pictures are scaled at 16 bits: libswscale writes those about
  // twice as fast as 10 or 12.
  return alpha ? AV_PIX_FMT_YUVA444P16 : AV_PIX_FMT_YUV444P16;
}

std::optional<YuvToBgra> YuvToBgra::make(AVColorSpace matrix, bool full_range, int bits) {
  if (bits < 8 || bits > 16 || !is_linear_matrix(matrix)) return std::nullopt;
  // Codes at this depth per code at 8 bits; limited range scales its levels
  // with the depth (16 at 8 bits is 64 at 10).
  const double step = std::ldexp(1.0, bits - 8);
  const double max_code = std::ldexp(1.0, bits) - 1;
  const double black = full_range ? 0.0 : 16 * step;
  const double luma_span = full_range ? max_code : 219 * step;
  const double chroma_span = full_range ? max_code : 224 * step;
  // RGB in 8-bit units per code of Y and of chroma.
  const double per_luma = 255.0 / luma_span;
  const double per_chroma = 255.0 / chroma_span;

  Coefficients c;
  c.chroma_mid = 1 << (bits - 1);
  c.alpha_max = (1 << bits) - 1;
  c.luma = fixed(per_luma);
  // Black level out, and half a unit in so that the shift rounds.
  c.offset = -static_cast<std::int32_t>(std::lround(black)) * c.luma + (1 << (kFractionBits - 1));
  if (matrix == AVCOL_SPC_YCGCO) {
    // R = Y - Cg + Co, G = Y + Cg, B = Y - Cg - Co (U carries Cg, V Co).
    c.red_u = fixed(-per_chroma);
    c.red_v = fixed(per_chroma);
    c.green_u = fixed(per_chroma);
    c.blue_u = fixed(-per_chroma);
    c.blue_v = fixed(-per_chroma);
  } else {
    const AVLumaCoefficients* luma = av_csp_luma_coeffs_from_avcsp(matrix);
    if (luma == nullptr) return std::nullopt;
    const double kr = av_q2d(luma->cr), kb = av_q2d(luma->cb), kg = 1.0 - kr - kb;
    c.red_v = fixed(2 * (1 - kr) * per_chroma);
    c.blue_u = fixed(2 * (1 - kb) * per_chroma);
    c.green_u = fixed(-2 * (1 - kb) * kb / kg * per_chroma);
    c.green_v = fixed(-2 * (1 - kr) * kr / kg * per_chroma);
  }
  return YuvToBgra(c, bits);
}

void YuvToBgra::convert_row(const void* y, const void* u, const void* v, const void* alpha, std::uint8_t* bgra,
                            int width) const noexcept {
  if (bits_ == 8) {
    convert_bytes(static_cast<const std::uint8_t*>(y), static_cast<const std::uint8_t*>(u),
                  static_cast<const std::uint8_t*>(v), static_cast<const std::uint8_t*>(alpha), bgra, width, c_);
  } else {
    convert_words(static_cast<const std::uint16_t*>(y), static_cast<const std::uint16_t*>(u),
                  static_cast<const std::uint16_t*>(v), static_cast<const std::uint16_t*>(alpha), bgra, width, c_);
  }
}

namespace {

// A large picture is converted in bands, side by side: on one thread its
// conversion would take longer than the scaling before it, which runs on
// several.
constexpr long long kPixelsPerBand = 256LL * 1024;
constexpr int kMaxBands = 8;

int band_count(int width, int height) {
  const long long pixels = static_cast<long long>(width) * height;
  return static_cast<int>(std::clamp<long long>(pixels / kPixelsPerBand, 1, std::min(kMaxBands, decoding_threads())));
}

// Calls rows(band, first, end) for each of `bands` bands of the rows
// [0, height), band 0 on this thread and the others on threads of their
// own. A band no thread could be made for is done here after band 0, as
// band 0 (whatever band 0 uses is free by then).
template <class Rows>
void in_bands(int height, int bands, const Rows& rows) noexcept {
  const auto start = [&](int band) { return static_cast<int>(static_cast<long long>(height) * band / bands); };
  std::array<std::jthread, kMaxBands> helpers;
  int handed_out = 1;  // band 0 is this thread's
  for (; handed_out < bands; ++handed_out) {
    const int band = handed_out, first = start(band), end = start(band + 1);
    try {
      helpers[static_cast<std::size_t>(band)] = std::jthread([&rows, band, first, end] { rows(band, first, end); });
    } catch (const std::exception&) {
      break;
    }
  }
  rows(0, 0, start(1));
  if (handed_out < bands) rows(0, start(handed_out), height);
}

// One row of chroma at full width from half width: `full` holds `width`
// samples, `half` (width + 1) / 2.
template <class Sample>
void widen(const Sample* __restrict half, Sample* __restrict full, int width, bool centred) noexcept {
  const int last = (width - 1) / 2;
  const auto at = [&](int i) -> int { return half[std::clamp(i, 0, last)]; };
  if (!centred) {
    // Even pixels sit on a sample, odd ones halfway to the next.
    for (int i = 0; i < width / 2; ++i) {
      const int here = half[i];
      full[2 * i] = static_cast<Sample>(here);
      full[2 * i + 1] = static_cast<Sample>((here + at(i + 1) + 1) >> 1);
    }
  } else {
    // Each sample sits between its two pixels: a quarter of the way to the
    // neighbour on each side.
    for (int i = 0; i < width / 2; ++i) {
      const int here = 3 * half[i];
      full[2 * i] = static_cast<Sample>((here + at(i - 1) + 2) >> 2);
      full[2 * i + 1] = static_cast<Sample>((here + at(i + 1) + 2) >> 2);
    }
  }
  if ((width & 1) != 0) full[width - 1] = half[last];
}

template <class Sample>
bool convert_half_width(const YuvToBgra& converter, const AVFrame& yuv, bool centred, std::uint8_t* bgra,
                        std::ptrdiff_t stride) noexcept {
  const int width = yuv.width;
  const int bands = band_count(width, yuv.height);
  // Each band widens its rows' chroma into two rows of its own.
  const std::size_t per_band = 2 * static_cast<std::size_t>(width);
  std::unique_ptr<Sample[]> rows_of_chroma(new (std::nothrow) Sample[per_band * static_cast<std::size_t>(bands)]);
  if (rows_of_chroma == nullptr) return false;
  const bool alpha = yuv.data[3] != nullptr;
  in_bands(yuv.height, bands, [&](int band, int first, int end) noexcept {
    Sample* u = rows_of_chroma.get() + per_band * static_cast<std::size_t>(band);
    Sample* v = u + width;
    for (int row = first; row < end; ++row) {
      const auto line = [&](int plane) {
        return reinterpret_cast<const Sample*>(yuv.data[plane] + static_cast<std::ptrdiff_t>(row) * yuv.linesize[plane]);
      };
      widen(line(1), u, width, centred);
      widen(line(2), v, width, centred);
      converter.convert_row(line(0), u, v, alpha ? line(3) : nullptr, bgra + row * stride, width);
    }
  });
  return true;
}

}  // namespace

void YuvToBgra::convert(const AVFrame& yuv, std::uint8_t* bgra, std::ptrdiff_t stride) const noexcept {
  const bool alpha = yuv.data[3] != nullptr;
  in_bands(yuv.height, band_count(yuv.width, yuv.height), [&](int, int first, int end) noexcept {
    for (int row = first; row < end; ++row) {
      const auto line = [&](int plane) -> const void* {
        return yuv.data[plane] + static_cast<std::ptrdiff_t>(row) * yuv.linesize[plane];
      };
      convert_row(line(0), line(1), line(2), alpha ? line(3) : nullptr, bgra + row * stride, yuv.width);
    }
  });
}

bool YuvToBgra::convert_direct(const AVFrame& yuv, bool centred, std::uint8_t* bgra,
                               std::ptrdiff_t stride) const noexcept {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(yuv.format));
  if (desc == nullptr || !converts_directly(static_cast<AVPixelFormat>(yuv.format)) ||
      desc->comp[0].depth != bits_) {
    return false;
  }
  if (desc->log2_chroma_w == 0) {
    convert(yuv, bgra, stride);
    return true;
  }
  return bits_ == 8 ? convert_half_width<std::uint8_t>(*this, yuv, centred, bgra, stride)
                    : convert_half_width<std::uint16_t>(*this, yuv, centred, bgra, stride);
}

bool converts_directly(AVPixelFormat format) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (desc == nullptr || !is_yuv(format) || (desc->flags & AV_PIX_FMT_FLAG_PLANAR) == 0) return false;
  if (desc->log2_chroma_h != 0 || desc->log2_chroma_w > 1) return false;
  const int depth = desc->comp[0].depth;
  if (depth < 8 || depth > 16) return false;
  const bool words = depth > 8;
  if (words && (desc->flags & AV_PIX_FMT_FLAG_BE) != 0) return false;
  // One component a plane, in order, each sample alone in its byte or word.
  for (int i = 0; i < desc->nb_components; ++i) {
    const AVComponentDescriptor& comp = desc->comp[i];
    if (comp.plane != i || comp.offset != 0 || comp.shift != 0 || comp.depth != depth ||
        comp.step != (words ? 2 : 1)) {
      return false;
    }
  }
  return true;
}

}  // namespace vxapi
