// libFuzzer target: EXIF orientations read from JPEG headers of any shape.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vxapi/stills/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int orientation = vxapi::jpeg_exif_orientation(std::span<const std::uint8_t>(data, size));
  if (orientation < 0 || orientation > 8) __builtin_trap();
  vxapi::exif_orientation_transform(orientation);
  return 0;
}
