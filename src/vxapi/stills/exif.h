// The orientation a camera records in a JPEG's EXIF block, and what a viewer
// does with it to show the picture upright.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace vxapi {

// Calls `each(marker, body)` for the segments of a JPEG file that starts
// with `head`, in order, up to its first scan or until `each` answers false.
// Reads nothing beyond `head`; a segment cut off by its end is not passed.
void for_each_jpeg_segment(std::span<const std::uint8_t> head,
                           const std::function<bool(std::uint8_t, std::span<const std::uint8_t>)>& each);

// The EXIF orientation (1 to 8) of a JPEG file that starts with `head`; 0
// when the file is no JPEG, has no EXIF block before its first scan, or the
// block holds no valid orientation. Reads nothing beyond `head`.
int jpeg_exif_orientation(std::span<const std::uint8_t> head) noexcept;

// How a viewer shows a picture stored with an EXIF orientation: first the
// stored picture is mirrored left to right (when `mirrored`), then turned
// clockwise by `rotation` degrees (0, 90, 180 or 270).
struct Orientation {
  int rotation = 0;
  bool mirrored = false;

  friend bool operator==(const Orientation&, const Orientation&) = default;
};

// For orientations 1 to 8; anything else shows the picture as stored.
Orientation exif_orientation_transform(int orientation) noexcept;

}  // namespace vxapi
