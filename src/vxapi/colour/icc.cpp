/*
 * Reads the ICC profile a decoded frame carries and turns an RGB profile into a LittleCMS
 * transform to sRGB. IccToSrgb copies share that transform through a shared pointer, and apply
 * runs it over a BGRA picture row by row.
 */
#include "vxapi/colour/icc.h"

#include <cstring>
#include <vector>

#include <lcms2.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace vxapi {

// Owns the LittleCMS transform and deletes it when the last IccToSrgb holding it goes away.
struct IccToSrgb::Transform {
  cmsHTRANSFORM handle = nullptr;
  ~Transform() {
    if (handle != nullptr) cmsDeleteTransform(handle);
  }
};

std::span<const std::uint8_t> frame_icc_profile(const AVFrame& frame) {
  const AVFrameSideData* side = av_frame_get_side_data(&frame, AV_FRAME_DATA_ICC_PROFILE);
  if (side == nullptr || side->data == nullptr) return {};
  return {side->data, side->size};
}

std::optional<IccToSrgb> IccToSrgb::from_profile(std::span<const std::uint8_t> profile) {
  if (profile.empty()) return std::nullopt;
  cmsHPROFILE source = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  if (source == nullptr) return std::nullopt;
  std::optional<IccToSrgb> result;
  // Other colour spaces leave result empty, so the caller gets nothing.
  if (cmsGetColorSpace(source) == cmsSigRgbData) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    auto transform = std::make_shared<Transform>();
    if (srgb != nullptr) {
      // BGRA on both sides with alpha copied, so the fourth byte of each pixel passes through
      // unchanged.
      transform->handle = cmsCreateTransform(source, TYPE_BGRA_8, srgb, TYPE_BGRA_8, INTENT_RELATIVE_COLORIMETRIC,
                                             cmsFLAGS_COPY_ALPHA);
      cmsCloseProfile(srgb);
    }
    // A null handle, whether sRGB creation or transform creation failed, leaves result empty.
    if (transform->handle != nullptr) result = IccToSrgb(std::move(transform));
  }
  cmsCloseProfile(source);
  return result;
}

void IccToSrgb::apply(std::uint8_t* bgra, int width, int height, std::ptrdiff_t stride) const {
  // Each row is converted into this scratch row and then copied back over the source row.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* line = bgra + y * stride;
    cmsDoTransform(transform_->handle, line, row.data(), static_cast<cmsUInt32Number>(width));
    std::memcpy(line, row.data(), row.size());
  }
}

}  // namespace vxapi
