// What an H.264 stream's sequence parameter set says about its pictures,
// read from the stream's avcC record: enough to describe the stream without
// decoding any of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vxapi {

struct H264Sequence {
  int width = 0;   // after cropping
  int height = 0;  // after cropping
  int chroma_format = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int luma_bits = 8;
  int chroma_bits = 8;
  bool frames_only = true;  // no field or field-pair coding (frame_mbs_only_flag)
  bool crops_top_or_left = false;
  // The shape of one stored pixel; 0/1 when the stream does not say.
  int sar_num = 0;
  int sar_den = 1;
  bool signal_type_present = false;
  bool full_range = false;
  int matrix = 2;           // matrix_coefficients; 2 is unspecified
  int chroma_location = 0;  // chroma_sample_loc_type_top_field + 1; 0 when absent
};

// The one sequence parameter set of an avcC record, read up to its picture
// shape, signal type and chroma location. Nothing for anything it cannot
// read whole, for a record with other than one such set, or for values out
// of the ranges the standard allows.
std::optional<H264Sequence> h264_sequence(std::span<const std::uint8_t> avcc) noexcept;

}  // namespace vxapi
