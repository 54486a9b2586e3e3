#include "vxapi/pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vxapi {

int quarter_turns(int rotation_degrees) noexcept {
  switch (rotation_degrees) {
    case 90: return 1;
    case 180: return 2;
    case 270: return 3;
    default: return 0;
  }
}

namespace {

int whole_pixels(float inset, int limit) noexcept {
  if (!std::isfinite(inset) || inset <= 0.0F) return 0;
  const double rounded = std::nearbyint(static_cast<double>(inset));
  return rounded >= limit ? limit : static_cast<int>(rounded);
}

// Cuts `first` and `second` from an extent so that at least one pixel stays.
void keep_one(int extent, int& first, int& second) noexcept {
  first = std::min(first, extent - 1);
  second = std::min(second, extent - 1 - first);
}

}  // namespace

Crop stored_frame_crop(int stored_width, int stored_height, int turns, const vxINSETSf& insets) noexcept {
  // Which stored edge ends up at each upright edge after the clockwise turn.
  float left = insets.left, top = insets.top, right = insets.right, bottom = insets.bottom;
  switch (turns & 3) {
    case 1:  // stored left -> upright top, stored top -> upright right
      left = insets.top, top = insets.right, right = insets.bottom, bottom = insets.left;
      break;
    case 2:
      left = insets.right, top = insets.bottom, right = insets.left, bottom = insets.top;
      break;
    case 3:  // stored top -> upright left, stored right -> upright top
      left = insets.bottom, top = insets.left, right = insets.top, bottom = insets.right;
      break;
    default:
      break;
  }
  Crop crop{whole_pixels(left, stored_width), whole_pixels(top, stored_height),
            whole_pixels(right, stored_width), whole_pixels(bottom, stored_height)};
  keep_one(stored_width, crop.left, crop.right);
  keep_one(stored_height, crop.top, crop.bottom);
  return crop;
}

vxINSETSf scaled_insets(const vxINSETSf& insets, int turns, double x, double y) noexcept {
  // The upright picture's rows run along the stored columns after an odd
  // number of quarter turns.
  const bool across = (turns & 1) != 0;
  const auto horizontal = static_cast<float>(across ? y : x), vertical = static_cast<float>(across ? x : y);
  return {insets.top * vertical, insets.bottom * vertical, insets.left * horizontal, insets.right * horizontal};
}

void turn_and_flip(const std::uint8_t* src, std::ptrdiff_t src_stride, int src_width, int src_height,
                   std::uint8_t* dst, int turns, bool flip_h, bool flip_v) noexcept {
  turns &= 3;
  const bool swap = (turns & 1) != 0;
  const int dst_width = swap ? src_height : src_width;
  const int dst_height = swap ? src_width : src_height;
  for (int y = 0; y < dst_height; ++y) {
    const int uy = flip_v ? dst_height - 1 - y : y;  // row of the unflipped turned picture
    std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * dst_width * 4;
    if (turns == 0 || turns == 2) {
      const int sy = turns == 0 ? uy : src_height - 1 - uy;
      const std::uint8_t* row = src + sy * src_stride;
      const bool reverse = (turns == 2) != flip_h;
      if (!reverse) {
        std::memcpy(out, row, static_cast<std::size_t>(dst_width) * 4);
        continue;
      }
      for (int x = 0; x < dst_width; ++x) std::memcpy(out + x * 4, row + (dst_width - 1 - x) * 4, 4);
      continue;
    }
    for (int x = 0; x < dst_width; ++x) {
      const int ux = flip_h ? dst_width - 1 - x : x;
      // Clockwise: upright (ux, uy) shows stored (uy, h-1-ux); anticlockwise
      // (three turns): stored (w-1-uy, ux).
      const int sx = turns == 1 ? uy : src_width - 1 - uy;
      const int sy = turns == 1 ? src_height - 1 - ux : ux;
      std::memcpy(out + x * 4, src + sy * src_stride + static_cast<std::ptrdiff_t>(sx) * 4, 4);
    }
  }
}

void composite_over_black(std::uint8_t* bgra, std::size_t pixels) noexcept {
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint8_t* p = bgra + i * 4;
    const unsigned a = p[3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * a + 127) / 255);
    p[3] = 255;
  }
}

}  // namespace vxapi
