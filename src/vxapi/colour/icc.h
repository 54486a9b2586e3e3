// Pictures that carry an ICC profile (PNG's iCCP, JPEG's APP2, WebP's ICCP,
// TIFF's profile tag) show their colours through it: the snapshot, made as
// if the samples were sRGB, is converted from the profile's colour space to
// sRGB by LittleCMS, relative colorimetric (the whites meet, colours inside
// sRGB stay exact, the rest are clipped to its gamut).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

struct AVFrame;

namespace vxapi {

// The ICC profile a decoded frame carries; empty when it has none.
std::span<const std::uint8_t> frame_icc_profile(const AVFrame& frame);

class IccToSrgb {
 public:
  // Nothing for a profile LittleCMS cannot read, or one that does not
  // describe RGB (grey and CMYK profiles are left alone: FFmpeg has turned
  // those samples into RGB already).
  static std::optional<IccToSrgb> from_profile(std::span<const std::uint8_t> profile);

  // Converts a BGRA picture in place; alpha stays as it is.
  void apply(std::uint8_t* bgra, int width, int height, std::ptrdiff_t stride) const;

 private:
  struct Transform;
  explicit IccToSrgb(std::shared_ptr<Transform> transform) : transform_(std::move(transform)) {}
  std::shared_ptr<Transform> transform_;
};

}  // namespace vxapi
