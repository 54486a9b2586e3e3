// Reading just enough of an H.264 packet in the length-prefixed form of MP4
// and Matroska ("avcC") to tell whether the decoder can do without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vxengine {

// The size in bytes (1, 2 or 4) of the length before each NAL unit, from the
// stream's avcC record; 0 when `extradata` is not one (start codes, or none).
int h264_length_size(std::span<const std::uint8_t> extradata) noexcept;

// Whether `packet` holds one picture that no other picture refers to and
// nothing else but access unit delimiters and filler: leaving it out of the
// decoder changes no other picture. False for anything it cannot read.
bool is_unreferenced_picture(std::span<const std::uint8_t> packet, int length_size) noexcept;

}  // namespace vxengine
