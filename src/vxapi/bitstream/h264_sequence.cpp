/*
 * Reads the one sequence parameter set of an avcC record into an H264Sequence. h264_sequence
 * checks the record's header and the set's length, then parse_sequence removes emulation
 * prevention bytes and walks the set with a BitReader, dropping fields it does not keep and
 * refusing values out of range. Picture size comes from macroblock counts less the cropping, and
 * the optional VUI gives aspect ratio, range, matrix and chroma location. Overrun is checked once,
 * after the last field read.
 */
#include "vxapi/bitstream/h264_sequence.h"

#include <array>
#include <cstddef>
#include <vector>

#include "vxapi/bitstream/bit_reader.h"

namespace vxapi {

namespace {

// profile_idc values whose sets carry chroma format, bit depths and scaling matrices; for any
// other profile those fields are absent and the defaults of H264Sequence (4:2:0, 8 bits) stand.
bool has_chroma_format_fields(std::uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Consumes one scaling list without keeping it; once `next` is 0 no further deltas are coded, so
// nothing more is read.
void skip_scaling_list(BitReader& in, int size) {
  std::int64_t last = 8;
  std::int64_t next = 8;
  for (int j = 0; j < size && !in.overrun(); ++j) {
    if (next != 0) next = (last + in.signed_golomb() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

// The sample aspect ratios that aspect_ratio_idc 1 to 16 stand for.
constexpr std::array<std::array<int, 2>, 17> kAspectRatios = {{
    {0, 1}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3}, {3, 2}, {2, 1},
}};
constexpr std::uint32_t kExtendedSar = 255;

std::optional<H264Sequence> parse_sequence(std::span<const std::uint8_t> unit) {
  if (unit.empty() || (unit[0] & 0x1F) != 7) return std::nullopt;  // not a sequence parameter set
  // Emulation prevention bytes are removed so bit positions match the syntax; the copy can throw,
  // which h264_sequence catches.
  const std::vector<std::uint8_t> payload = unescaped(unit.subspan(1));
  BitReader in(payload);
  H264Sequence seq;
  const std::uint32_t profile = in.bits(8);
  in.bits(16);  // constraint flags, level
  if (in.unsigned_golomb() > 31) return std::nullopt;  // seq_parameter_set_id
  if (has_chroma_format_fields(profile)) {
    const std::uint32_t chroma = in.unsigned_golomb();
    if (chroma > 3) return std::nullopt;
    seq.chroma_format = static_cast<int>(chroma);
    if (chroma == 3 && in.flag()) return std::nullopt;  // separate colour planes: leave to the decoder
    const std::uint32_t luma_extra = in.unsigned_golomb();
    const std::uint32_t chroma_extra = in.unsigned_golomb();
    if (luma_extra > 6 || chroma_extra > 6) return std::nullopt;
    seq.luma_bits = 8 + static_cast<int>(luma_extra);
    seq.chroma_bits = 8 + static_cast<int>(chroma_extra);
    in.flag();  // qpprime_y_zero_transform_bypass_flag
    if (in.flag()) {
      // Six 4x4 lists, then two 8x8 lists, or six for 4:4:4; index below 6 means 16 entries,
      // otherwise 64.
      const int lists = chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        if (in.flag()) skip_scaling_list(in, i < 6 ? 16 : 64);
      }
    }
  }
  if (in.unsigned_golomb() > 12) return std::nullopt;  // log2_max_frame_num_minus4
  const std::uint32_t order_type = in.unsigned_golomb();
  if (order_type == 0) {
    if (in.unsigned_golomb() > 12) return std::nullopt;  // log2_max_pic_order_cnt_lsb_minus4
  } else if (order_type == 1) {
    in.flag();
    in.signed_golomb();
    in.signed_golomb();
    const std::uint32_t cycle = in.unsigned_golomb();
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle && !in.overrun(); ++i) in.signed_golomb();
  } else if (order_type != 2) {
    return std::nullopt;
  }
  in.unsigned_golomb();  // max_num_ref_frames
  in.flag();             // gaps_in_frame_num_value_allowed_flag
  // A map unit is a macroblock in frame coding and a two-field macroblock pair otherwise, which
  // frame_factor doubles in height.
  const std::uint32_t width_mbs = in.unsigned_golomb() + 1;
  const std::uint32_t height_units = in.unsigned_golomb() + 1;
  if (width_mbs > 4096 || height_units > 4096) return std::nullopt;
  seq.frames_only = in.flag();
  if (!seq.frames_only) in.flag();  // mb_adaptive_frame_field_flag
  in.flag();                        // direct_8x8_inference_flag
  const int frame_factor = seq.frames_only ? 1 : 2;
  const int chroma_array = seq.chroma_format;  // no separate colour planes here
  // Crop offsets count in chroma units: two columns for 4:2:0 and 4:2:2, two rows for 4:2:0,
  // doubled for fields. Example: 1920x1088 4:2:0 frames with bottom crop 4 gives unit_y 2 and
  // height 1088 - 8 = 1080.
  const int unit_x = chroma_array == 0 || chroma_array == 3 ? 1 : 2;
  const int unit_y = (chroma_array == 1 ? 2 : 1) * frame_factor;
  const int full_width = static_cast<int>(width_mbs) * 16;
  const int full_height = static_cast<int>(height_units) * 16 * frame_factor;
  std::uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
  if (in.flag()) {
    for (std::uint32_t& each : crop) each = in.unsigned_golomb();
  }
  // Summed in 64 bits so large offsets cannot wrap; refusing a crop of the whole width or height
  // also keeps the int casts below in range.
  const std::uint64_t cut_x = std::uint64_t{crop[0]} + crop[1];
  const std::uint64_t cut_y = std::uint64_t{crop[2]} + crop[3];
  if (cut_x * unit_x >= static_cast<std::uint64_t>(full_width) ||
      cut_y * unit_y >= static_cast<std::uint64_t>(full_height)) {
    return std::nullopt;
  }
  seq.width = full_width - static_cast<int>(cut_x) * unit_x;
  seq.height = full_height - static_cast<int>(cut_y) * unit_y;
  seq.crops_top_or_left = crop[0] != 0 || crop[2] != 0;

  if (in.flag()) {  // vui_parameters_present_flag
    if (in.flag()) {  // aspect_ratio_info_present_flag
      // 255 carries its own ratio, 1 to 16 come from the table, 0 gives 0:1 (unspecified).
      const std::uint32_t idc = in.bits(8);
      if (idc == kExtendedSar) {
        seq.sar_num = static_cast<int>(in.bits(16));
        seq.sar_den = static_cast<int>(in.bits(16));
      } else if (idc < kAspectRatios.size()) {
        seq.sar_num = kAspectRatios[idc][0];
        seq.sar_den = kAspectRatios[idc][1];
      } else {
        return std::nullopt;  // reserved: leave to the decoder
      }
    }
    if (in.flag()) in.flag();  // overscan
    seq.signal_type_present = in.flag();
    if (seq.signal_type_present) {
      in.bits(3);  // video_format
      seq.full_range = in.flag();
      if (in.flag()) {
        in.bits(16);  // colour_primaries, transfer_characteristics
        seq.matrix = static_cast<int>(in.bits(8));
      }
    }
    if (in.flag()) {  // chroma_loc_info_present_flag
      // Only the top-field location is checked and kept, plus one so that 0 still means absent.
      const std::uint32_t top = in.unsigned_golomb();
      in.unsigned_golomb();
      if (top > 5) return std::nullopt;
      seq.chroma_location = static_cast<int>(top) + 1;
    }
  }
  if (in.overrun()) return std::nullopt;
  return seq;
}

}  // namespace

std::optional<H264Sequence> h264_sequence(std::span<const std::uint8_t> avcc) noexcept {
  // configurationVersion 1, profile, compatibility, level, length size,
  // then the count of sequence parameter sets in the low five bits and each
  // one behind a 16-bit length.
  if (avcc.size() < 8 || avcc[0] != 1 || (avcc[5] & 0x1F) != 1) return std::nullopt;
  const std::size_t length = (std::size_t{avcc[6]} << 8) | avcc[7];
  // avcc.size() is at least 8 here, so the subtraction cannot wrap; bytes after the set are
  // ignored.
  if (length == 0 || length > avcc.size() - 8) return std::nullopt;
  try {
    return parse_sequence(avcc.subspan(8, length));
  } catch (...) {  // no memory for the unescaped copy
    return std::nullopt;
  }
}

}  // namespace vxapi
