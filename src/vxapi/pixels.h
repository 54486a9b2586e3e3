// Pixel work of the renderer that needs no codec: where the insets cut the
// stored frame, turning and mirroring a BGRA picture, and alpha handling.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vxapi/vxapi.h"

namespace vxapi {

// Clockwise quarter turns for a rotation in degrees: 90 -> 1, 180 -> 2,
// 270 -> 3; every other value (negative ones included) -> 0.
int quarter_turns(int rotation_degrees) noexcept;

// Whole pixels to cut from each edge of a stored frame.
struct Crop {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  friend bool operator==(const Crop&, const Crop&) = default;
};

// Maps insets given on the upright picture (the stored frame turned by
// `turns` clockwise quarter turns) to edges of the stored frame. Insets are
// rounded to whole pixels; negative or non-finite ones count as 0; at least
// one pixel is left in each direction.
Crop stored_frame_crop(int stored_width, int stored_height, int turns, const vxINSETSf& insets) noexcept;

// Insets given for the picture at its stored size, for the picture scaled
// by `x` horizontally and `y` vertically as stored (before the turns).
vxINSETSf scaled_insets(const vxINSETSf& insets, int turns, double x, double y) noexcept;

// Copies a BGRA picture of src_width x src_height into dst, turned by `turns`
// clockwise quarter turns and then mirrored (flip_h) and/or turned upside
// down (flip_v). dst is dense (no row padding) and its size follows from the
// turn: src_height x src_width for 1 and 3, src_width x src_height otherwise.
void turn_and_flip(const std::uint8_t* src, std::ptrdiff_t src_stride, int src_width, int src_height,
                   std::uint8_t* dst, int turns, bool flip_h, bool flip_v) noexcept;

// Lays `pixels` BGRA pixels over opaque black: the colours scaled by their
// alpha (rounded), then every pixel opaque.
void composite_over_black(std::uint8_t* bgra, std::size_t pixels) noexcept;

}  // namespace vxapi
