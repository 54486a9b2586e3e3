// Reading just enough of an H.264 or HEVC packet in the length-prefixed form
// of MP4 and Matroska ("avcC", "hvcC") to tell whether the decoder can do
// without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vxapi {

// The size in bytes (1, 2 or 4) of the length before each NAL unit, from the
// stream's avcC record; 0 when `extradata` is not one (start codes, or none).
int h264_length_size(std::span<const std::uint8_t> extradata) noexcept;

// Whether `packet` holds one picture that no other picture refers to and
// nothing else but access unit delimiters and filler: leaving it out of the
// decoder changes no other picture. False for anything it cannot read.
bool is_unreferenced_picture(std::span<const std::uint8_t> packet, int length_size) noexcept;

// The size in bytes (1, 2 or 4) of the length before each NAL unit, from the
// stream's hvcC record; 0 when `extradata` is not one.
int hevc_length_size(std::span<const std::uint8_t> extradata) noexcept;

// The highest temporal sub-layer of the stream, from its hvcC record; -1
// when the record does not say.
int hevc_highest_temporal_id(std::span<const std::uint8_t> extradata) noexcept;

// Whether `packet` holds one HEVC picture that no other picture refers to:
// its slices are sub-layer non-reference pictures (TRAIL_N, TSA_N, STSA_N,
// RADL_N, RASL_N) of the highest temporal sub-layer, of the base layer, with
// nothing else but access unit delimiters and filler. Such pictures do not
// take part in counting picture order either. False for anything it cannot
// read, and when the highest sub-layer is unknown (-1).
bool is_unreferenced_hevc_picture(std::span<const std::uint8_t> packet, int length_size,
                                  int highest_temporal_id) noexcept;

}  // namespace vxapi
