/*
 * Decodes a JPEG with libjpeg-turbo straight into planar YCbCr or grey at a reduced scale, and
 * gathers its ICC profile from APP2 segments. decode_jpeg_scaled reads the header, refuses colour
 * spaces, layouts and sizes it does not take, picks the smallest downscaling factor the caller's
 * check accepts, decodes into an FFmpeg frame and tags it as FFmpeg tags a JPEG. jpeg_icc_profile
 * supplies its side data.
 */
#include "vxapi/stills/jpeg_picture.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "vxapi/stills/exif.h"

namespace vxapi {

namespace {

struct HandleDeleter {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};

// The APP2 marker, which carries ICC profile chunks.
constexpr std::uint8_t kApp2 = 0xE2;

// Each chroma layout maps to FFmpeg's full-range planar format; any other gives AV_PIX_FMT_NONE,
// and the caller then returns nothing.
AVPixelFormat planar_format(int subsampling) {
  switch (subsampling) {
    case TJSAMP_444: return AV_PIX_FMT_YUVJ444P;
    case TJSAMP_422: return AV_PIX_FMT_YUVJ422P;
    case TJSAMP_420: return AV_PIX_FMT_YUVJ420P;
    case TJSAMP_440: return AV_PIX_FMT_YUVJ440P;
    case TJSAMP_411: return AV_PIX_FMT_YUVJ411P;
    case TJSAMP_GRAY: return AV_PIX_FMT_GRAY8;
    default: return AV_PIX_FMT_NONE;
  }
}

}  // namespace

std::string jpeg_icc_profile(std::span<const std::uint8_t> jpeg) {
  // "ICC_PROFILE\0", the chunk's number (from 1) and the number of chunks.
  constexpr std::uint8_t kTag[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
  // Slot n-1 holds chunk n; the first ICC segment's count sets how many slots there are.
  std::vector<std::string> chunks;
  bool sound = true;
  for_each_jpeg_segment(jpeg, [&](std::uint8_t marker, std::span<const std::uint8_t> body) {
    if (marker != kApp2 || body.size() < sizeof kTag + 2 || !std::equal(std::begin(kTag), std::end(kTag), body.begin())) {
      return true;
    }
    const std::size_t number = body[sizeof kTag], count = body[sizeof kTag + 1];
    if (chunks.empty()) chunks.resize(count);
    // A count differing from the first, a number of 0 or past the count, or a repeated number
    // stops the walk and makes the result empty.
    if (count != chunks.size() || number == 0 || number > count || !chunks[number - 1].empty()) {
      sound = false;
      return false;
    }
    const auto data = body.subspan(sizeof kTag + 2);
    chunks[number - 1].assign(data.begin(), data.end());
    return true;
  });
  std::string profile;
  for (const std::string& chunk : chunks) {
    // A chunk that never came means no profile.
    if (chunk.empty()) return {};
    profile += chunk;
  }
  return sound ? profile : std::string();
}

std::optional<FramePtr> decode_jpeg_scaled(std::span<const std::uint8_t> jpeg, const SizeCheck& enough,
                                           std::int64_t most_pixels) {
  // libjpeg-turbo takes the length as an unsigned long.
  if (jpeg.empty() || jpeg.size() > std::numeric_limits<unsigned long>::max()) return std::nullopt;
  std::unique_ptr<void, HandleDeleter> handle(tjInitDecompress());
  if (handle == nullptr) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colours = 0;
  if (tjDecompressHeader3(handle.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colours) != 0 ||
      (colours != TJCS_YCbCr && colours != TJCS_GRAY) || width <= 0 || height <= 0 ||
      static_cast<std::int64_t>(width) * height > most_pixels) {
    return std::nullopt;
  }
  const AVPixelFormat format = planar_format(subsampling);
  if (format == AV_PIX_FMT_NONE) return std::nullopt;

  // The factors come largest first: the last one that is still enough is
  // the smallest.
  int factor_count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&factor_count);
  int scaled_width = width, scaled_height = height;
  for (int i = 0; factors != nullptr && i < factor_count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;  // enlarging is the scaler's work
    const int w = TJSCALED(width, f), h = TJSCALED(height, f);
    // Only a strictly smaller size is tried, so the 1/1 factor never replaces the full size, which
    // stays when no factor passes. Each size is rounded up: 6000 × 4000 at 1/8 is 750 × 500.
    if (w < scaled_width || h < scaled_height) {
      if (!enough(w, h)) continue;
      scaled_width = w;
      scaled_height = h;
    }
  }

  FramePtr frame(av_frame_alloc());
  if (frame == nullptr) return std::nullopt;
  frame->format = format;
  frame->width = scaled_width;
  frame->height = scaled_height;
  // The planes and strides of FFmpeg's buffer are handed to libjpeg-turbo as they are.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return std::nullopt;
  unsigned char* planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
  int strides[3] = {frame->linesize[0], frame->linesize[1], frame->linesize[2]};
  // A warning still leaves decoded planes, so only an outright error fails.
  if (tjDecompressToYUVPlanes(handle.get(), jpeg.data(), jpeg.size(), planes, scaled_width, strides, scaled_height,
                              0) != 0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING) {
    return std::nullopt;  // a damaged file that libjpeg-turbo gives up on: FFmpeg makes what it can of it
  }
  // As FFmpeg tags a JPEG's picture: full range, BT.601, chroma centred.
  frame->color_range = AVCOL_RANGE_JPEG;
  frame->colorspace = AVCOL_SPC_BT470BG;
  frame->chroma_location = AVCHROMA_LOC_CENTER;
  frame->key_frame = 1;
  frame->pict_type = AV_PICTURE_TYPE_I;
  if (const std::string profile = jpeg_icc_profile(jpeg); !profile.empty()) {
    AVFrameSideData* side = av_frame_new_side_data(frame.get(), AV_FRAME_DATA_ICC_PROFILE, profile.size());
    // A profile that cannot be attached fails the decode.
    if (side == nullptr) return std::nullopt;
    std::memcpy(side->data, profile.data(), profile.size());
  }
  return frame;
}

}  // namespace vxapi
