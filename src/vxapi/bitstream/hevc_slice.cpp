/*
 * Rewrites the slice segment headers of HEVC CRA and BLA pictures so that each names no reference
 * pictures: an empty short-term set and no long-term entries, with the other header fields copied
 * unchanged and the slice data left as it was. HevcParameterSets keeps the sequence and picture
 * set fields a slice header depends on, taken from hvcC or start-code extradata and from parameter
 * set units met in packets. hevc_start_without_references splits a packet with units_of, feeds
 * parameter sets to the store in packet order, and sends each random access slice through
 * rewrite_slice, which reads with BitReader, writes with BitWriter through Copier, and splices the
 * re-escaped header before the original slice data. Sets must reach the store before the slices
 * that use them.
 */
#include "vxapi/bitstream/hevc_slice.h"

#include <algorithm>
#include <cstddef>

#include "vxapi/bitstream/bit_reader.h"

namespace vxapi {

namespace {

constexpr int kBlaFirst = 16;    // BLA_W_LP; BLA_W_RADL and BLA_N_LP follow
constexpr int kBlaLast = 18;
constexpr int kCra = 21;         // CRA_NUT; IDR_W_RADL and IDR_N_LP (19, 20) carry no set
// Types above this are non-VCL units, which hevc_start_without_references hands to
// HevcParameterSets.
constexpr int kLastVcl = 31;
constexpr int kSequenceSet = 33;
constexpr int kPictureSet = 34;
// slice_type I; a random access slice of any other type makes the slice Unreadable.
constexpr std::uint32_t kIntraSlice = 2;
constexpr int kMostDeltas = 32;  // pictures in one short-term set, as the decoder takes them
// Enough of a slice segment for any header it can have (entry points of a
// picture in tiles and wavefronts, a header extension of 256 bytes).
constexpr std::size_t kMostHeaderBytes = 64 * 1024;

// Packs bits most significant first, the mirror of BitReader: used_ counts bits written, and a
// zero byte is appended whenever a write starts on a byte boundary.
class BitWriter {
 public:
  void put(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      if (((value >> i) & 1U) != 0) bytes_.back() |= static_cast<std::uint8_t>(0x80U >> (used_ % 8));
      ++used_;
    }
  }
  // ue(v): value plus one taken in 64 bits, written after as many zeros as it has bits less one.
  // Example: 3 gives code 4 = 100, written 00100.
  void put_golomb(std::uint32_t value) {
    const std::uint64_t code = std::uint64_t{value} + 1;
    const int length = 64 - __builtin_clzll(code);
    put(0, length - 1);
    put(static_cast<std::uint32_t>(code), length);
  }
  // The inverse of BitReader::signed_golomb: positive v becomes 2v-1, zero and negative v become
  // -2v; 3 gives 5, -2 gives 4.
  void put_signed_golomb(std::int64_t value) {
    put_golomb(static_cast<std::uint32_t>(value > 0 ? 2 * value - 1 : -2 * value));
  }
  bool aligned() const { return used_ % 8 == 0; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0;
};

// Reads fields and writes them out again as they were.
struct Copier {
  // Fields read through a Copier are written unchanged to `out`; fields read straight from `in`
  // are dropped, which is how rewrite_slice leaves out the old reference sets.
  BitReader& in;
  BitWriter& out;

  std::uint32_t bits(int count) {
    const std::uint32_t value = in.bits(count);
    out.put(value, count);
    return value;
  }
  bool flag() { return bits(1) != 0; }
  std::uint32_t golomb() {
    const std::uint32_t value = in.unsigned_golomb();
    out.put_golomb(value);
    return value;
  }
  std::int64_t signed_golomb() {
    const std::int64_t value = in.signed_golomb();
    out.put_signed_golomb(value);
    return value;
  }
};

// BitReader::bits gives at most 32 bits, so longer skips go in chunks; a count of 0 reads nothing.
void skip_bits(BitReader& in, int count) {
  for (; count > 32; count -= 32) in.bits(32);
  in.bits(count);
}

// Smallest b with 2^b >= n; 0 for n of 0 or 1. Example: 510 gives 9.
int ceil_log2(std::uint64_t n) {
  int bits = 0;
  while ((std::uint64_t{1} << bits) < n) ++bits;
  return bits;
}

int nal_type(std::span<const std::uint8_t> unit) { return (unit[0] >> 1) & 0x3F; }
// nuh_layer_id, the low bit of the first byte and top five of the second, is 0; both callers check
// for at least 3 bytes first.
bool base_layer(std::span<const std::uint8_t> unit) { return (unit[0] & 1) == 0 && (unit[1] >> 3) == 0; }

// 96 general bits, then two present flags per sub-layer padded with 2 bits each up to eight, then
// 88 profile and 8 level bits for each sub-layer that has them; the caller keeps sub_layers at 6
// or less, within the arrays.
void skip_profile_tier_level(BitReader& in, int sub_layers) {
  skip_bits(in, 96);  // general profile, compatibility, constraints, level
  bool profile[8] = {}, level[8] = {};
  for (int i = 0; i < sub_layers; ++i) {
    profile[i] = in.flag();
    level[i] = in.flag();
  }
  if (sub_layers > 0) skip_bits(in, 2 * (8 - sub_layers));
  for (int i = 0; i < sub_layers; ++i) {
    if (profile[i]) skip_bits(in, 88);
    if (level[i]) skip_bits(in, 8);
  }
}

// Four block sizes of six matrices, the 32x32 size only matrices 0 and 3; a matrix is either
// predicted (one delta) or coded as a DC value for 16x16 and 32x32, then 16 coefficients for 4x4
// and 64 otherwise.
void skip_scaling_lists(BitReader& in) {
  for (int size = 0; size < 4; ++size) {
    for (int matrix = 0; matrix < 6 && !in.overrun(); matrix += size == 3 ? 3 : 1) {
      if (!in.flag()) {
        in.unsigned_golomb();  // scaling_list_pred_matrix_id_delta
        continue;
      }
      if (size > 1) in.signed_golomb();  // the DC coefficient
      const int coefficients = std::min(64, 1 << (4 + (size << 1)));
      for (int i = 0; i < coefficients && !in.overrun(); ++i) in.signed_golomb();
    }
  }
}

// Reads short-term set `index` (of `count` in the sequence; `count` itself
// in a slice header) and answers how many pictures it holds; -1 when it
// cannot be read.
int skip_short_term_set(BitReader& in, int index, int count, const std::array<std::uint8_t, 65>& deltas) {
  // An inter-predicted set refers to set index-back, always the one before in the sequence, chosen
  // by delta_idx in a slice header; one entry per picture of that set plus one, each counted when
  // used_by_curr_pic_flag or else use_delta_flag is set.
  if (index != 0 && in.flag()) {  // inter_ref_pic_set_prediction_flag
    const std::uint32_t back = index == count ? in.unsigned_golomb() + 1 : 1;
    if (back > static_cast<std::uint32_t>(index)) return -1;
    in.flag();             // delta_rps_sign
    in.unsigned_golomb();  // abs_delta_rps_minus1
    int pictures = 0;
    for (int j = 0; j <= deltas[static_cast<std::size_t>(index) - back] && !in.overrun(); ++j) {
      const bool used = in.flag();
      if (used || in.flag()) ++pictures;  // used_by_curr_pic_flag, use_delta_flag
    }
    return pictures <= kMostDeltas ? pictures : -1;
  }
  const std::uint32_t negative = in.unsigned_golomb();
  const std::uint32_t positive = in.unsigned_golomb();
  // At most 16 each side, so the sum fits kMostDeltas and a uint8 in deltas.
  if (negative > kMostDeltas / 2 || positive > kMostDeltas / 2) return -1;
  for (std::uint32_t i = 0; i < negative + positive && !in.overrun(); ++i) {
    in.unsigned_golomb();  // delta_poc_s0/s1_minus1
    in.flag();             // used_by_curr_pic_s0/s1_flag
  }
  return static_cast<int>(negative + positive);
}

// Reads a sequence set up to sps_temporal_mvp_enabled_flag, answering its id and the fields slice
// headers depend on; later fields are not read.
std::optional<std::pair<std::uint32_t, HevcParameterSets::Sequence>> parse_sequence_set(BitReader& in) {
  HevcParameterSets::Sequence seq;
  in.bits(4);  // sps_video_parameter_set_id
  const int sub_layers = static_cast<int>(in.bits(3));
  if (sub_layers > 6) return std::nullopt;
  in.flag();  // sps_temporal_id_nesting_flag
  skip_profile_tier_level(in, sub_layers);
  const std::uint32_t id = in.unsigned_golomb();
  const std::uint32_t chroma = in.unsigned_golomb();
  if (id > 15 || chroma > 3) return std::nullopt;
  // Monochrome, or 4:4:4 with separate planes, means slices carry no chroma SAO flag.
  seq.separate_colour_planes = chroma == 3 && in.flag();
  seq.has_chroma = chroma != 0 && !seq.separate_colour_planes;
  const std::uint32_t width = in.unsigned_golomb();
  const std::uint32_t height = in.unsigned_golomb();
  if (width == 0 || height == 0 || width > 65536 || height > 65536) return std::nullopt;
  if (in.flag()) {  // conformance_window_flag
    for (int i = 0; i < 4; ++i) in.unsigned_golomb();
  }
  in.unsigned_golomb();  // bit_depth_luma_minus8
  in.unsigned_golomb();  // bit_depth_chroma_minus8
  // 4 to 16 bits of slice_pic_order_cnt_lsb.
  const std::uint32_t order_bits = in.unsigned_golomb() + 4;
  if (order_bits > 16) return std::nullopt;
  seq.picture_order_bits = static_cast<int>(order_bits);
  const bool every_sub_layer = in.flag();
  // Ordering info for every sub-layer, or just the highest.
  for (int i = every_sub_layer ? 0 : sub_layers; i <= sub_layers; ++i) {
    for (int k = 0; k < 3; ++k) in.unsigned_golomb();  // buffering, reordering, latency
  }
  // log2 of the smallest coding block and of the coding tree block, both at most 6.
  const std::uint32_t min_block = in.unsigned_golomb() + 3;
  const std::uint32_t block = min_block + in.unsigned_golomb();
  if (min_block > 6 || block > 6) return std::nullopt;
  for (int i = 0; i < 4; ++i) in.unsigned_golomb();  // transform sizes and depths
  // sps_scaling_list_data_present_flag only exists when scaling_list_enabled_flag is set; && keeps
  // that order.
  if (in.flag() && in.flag()) skip_scaling_lists(in);
  in.flag();  // amp_enabled_flag
  seq.sao = in.flag();
  if (in.flag()) {  // pcm_enabled_flag
    in.bits(8);
    in.unsigned_golomb();
    in.unsigned_golomb();
    in.flag();
  }
  const std::uint32_t sets = in.unsigned_golomb();
  if (sets > 64) return std::nullopt;
  seq.short_term_sets = static_cast<int>(sets);
  // Read in order because an inter-predicted set needs the picture counts of earlier sets, stored
  // in deltas as each is read.
  for (int i = 0; i < seq.short_term_sets; ++i) {
    const int pictures = skip_short_term_set(in, i, seq.short_term_sets, seq.deltas);
    if (pictures < 0 || in.overrun()) return std::nullopt;
    seq.deltas[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(pictures);
  }
  seq.long_term_present = in.flag();
  if (seq.long_term_present) {
    const std::uint32_t candidates = in.unsigned_golomb();
    if (candidates > 32) return std::nullopt;
    seq.long_term_candidates = static_cast<int>(candidates);
    // lt_ref_pic_poc_lsb_sps plus its used flag.
    for (std::uint32_t i = 0; i < candidates; ++i) in.bits(seq.picture_order_bits + 1);
  }
  seq.temporal_mvp = in.flag();
  if (in.overrun()) return std::nullopt;
  // slice_segment_address needs bits to number every coding tree block. Example: 1920x1080 with
  // 64x64 blocks is 30 x 17 = 510 blocks, so 9 bits.
  const std::uint64_t block_size = std::uint64_t{1} << block;
  seq.slice_address_bits =
      ceil_log2(((width + block_size - 1) / block_size) * ((height + block_size - 1) / block_size));
  return std::pair{id, seq};
}

// Keeps the fields that shape an intra slice header; fields only P and B slices use are skipped.
std::optional<std::pair<std::uint32_t, HevcParameterSets::Picture>> parse_picture_set(BitReader& in) {
  HevcParameterSets::Picture pps;
  const std::uint32_t id = in.unsigned_golomb();
  const std::uint32_t sequence = in.unsigned_golomb();
  if (id > 63 || sequence > 15) return std::nullopt;
  pps.sequence = static_cast<int>(sequence);
  pps.dependent_slices = in.flag();
  pps.output_flag_present = in.flag();
  pps.extra_slice_header_bits = static_cast<int>(in.bits(3));
  in.bits(2);            // sign_data_hiding_enabled_flag, cabac_init_present_flag
  in.unsigned_golomb();  // num_ref_idx_l0_default_active_minus1
  in.unsigned_golomb();  // num_ref_idx_l1_default_active_minus1
  in.signed_golomb();    // init_qp_minus26
  in.flag();             // constrained_intra_pred_flag
  const bool transform_skip = in.flag();
  if (in.flag()) in.unsigned_golomb();  // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
  in.signed_golomb();                   // pps_cb_qp_offset
  in.signed_golomb();                   // pps_cr_qp_offset
  pps.slice_chroma_qp_offsets = in.flag();
  in.bits(3);  // weighted prediction, bi-prediction, transquant bypass
  const bool tiles = in.flag();
  pps.wavefronts = in.flag();  // entropy_coding_sync_enabled_flag
  // Tiles or wavefronts make slice headers carry entry point offsets.
  pps.entry_points = pps.wavefronts || tiles;
  if (tiles) {
    const std::uint32_t columns = in.unsigned_golomb() + 1;
    const std::uint32_t rows = in.unsigned_golomb() + 1;
    if (columns > 64 || rows > 64) return std::nullopt;
    if (!in.flag()) {  // uniform_spacing_flag
      // Without uniform spacing, columns-1 widths and rows-1 heights follow.
      for (std::uint32_t i = 0; i < columns + rows - 2; ++i) in.unsigned_golomb();
    }
    in.flag();  // loop_filter_across_tiles_enabled_flag
  }
  pps.loop_filter_across_slices = in.flag();
  if (in.flag()) {  // deblocking_filter_control_present_flag
    pps.deblocking_override = in.flag();
    pps.deblocking_disabled = in.flag();
    if (!pps.deblocking_disabled) {
      in.signed_golomb();
      in.signed_golomb();
    }
  }
  if (in.flag()) skip_scaling_lists(in);
  in.flag();             // lists_modification_present_flag
  in.unsigned_golomb();  // log2_parallel_merge_level_minus2
  pps.slice_header_extension = in.flag();
  // pps_range_extension_flag, then seven bits of other extensions, which must be 0.
  if (in.flag()) {  // pps_extension_present_flag
    const bool range = in.flag();
    // Other extensions add slice header fields of their own.
    if (in.bits(7) != 0) return std::nullopt;
    if (range) {
      if (transform_skip) in.unsigned_golomb();
      in.flag();  // cross_component_prediction_enabled_flag
      pps.chroma_qp_offset_list = in.flag();
      if (pps.chroma_qp_offset_list) {
        in.unsigned_golomb();
        // Up to 6 entries, each a Cb and a Cr offset.
        const std::uint32_t entries = in.unsigned_golomb() + 1;
        if (entries > 6) return std::nullopt;
        for (std::uint32_t i = 0; i < 2 * entries; ++i) in.signed_golomb();
      }
    }
  }
  if (in.overrun()) return std::nullopt;
  return std::pair{id, pps};
}

// Unchanged is a dependent slice segment, whose header and reference set come from the segment
// before; it is kept as it was.
enum class Slice { Rewritten, Unchanged, Unreadable };

// `unit`, an escaped slice segment of a CRA or BLA picture, into `out` with
// an empty reference picture set.
Slice rewrite_slice(std::span<const std::uint8_t> unit, const HevcParameterSets& sets, std::vector<std::uint8_t>& out) {
  // `removed` gets indexes within unit.subspan(2); the head is capped so a large slice is not
  // copied whole. The caller ensures at least 3 bytes.
  std::vector<std::size_t> removed;
  const std::vector<std::uint8_t> head = unescaped(unit.subspan(2, std::min(unit.size() - 2, kMostHeaderBytes)), &removed);
  BitReader in(head);
  BitWriter header;
  Copier copy{in, header};
  const bool first = copy.flag();
  copy.flag();  // no_output_of_prior_pics_flag
  // The picture set names the sequence set; either missing makes the slice Unreadable.
  const HevcParameterSets::Picture* pps = sets.picture(copy.golomb());
  const HevcParameterSets::Sequence* sps = pps != nullptr ? sets.sequence(static_cast<std::uint32_t>(pps->sequence)) : nullptr;
  if (sps == nullptr) return Slice::Unreadable;
  if (!first) {
    // A dependent segment takes its header from the segment before.
    if (pps->dependent_slices && copy.flag()) return Slice::Unchanged;
    copy.bits(sps->slice_address_bits);
  }
  copy.bits(pps->extra_slice_header_bits);
  if (copy.golomb() != kIntraSlice) return Slice::Unreadable;
  if (pps->output_flag_present) copy.flag();
  if (sps->separate_colour_planes) copy.bits(2);
  copy.bits(sps->picture_order_bits);  // slice_pic_order_cnt_lsb

  // The set, read and left out; in its place one given here, empty.
  if (!in.flag()) {  // short_term_ref_pic_set_sps_flag
    // A header's own set is numbered short_term_sets, so it may be predicted from any set of the
    // sequence.
    if (skip_short_term_set(in, sps->short_term_sets, sps->short_term_sets, sps->deltas) < 0) return Slice::Unreadable;
  } else if (sps->short_term_sets > 1) {
    // short_term_ref_pic_set_idx, absent when the sequence has one set.
    in.bits(ceil_log2(static_cast<std::uint64_t>(sps->short_term_sets)));
  }
  // short_term_ref_pic_set_sps_flag 0, so the header holds its own set; the prediction flag exists
  // only when the sequence has sets.
  header.put(0, 1);
  if (sps->short_term_sets > 0) header.put(0, 1);  // inter_ref_pic_set_prediction_flag
  header.put_golomb(0);                           // num_negative_pics
  header.put_golomb(0);                           // num_positive_pics
  // Long-term entries are read and dropped; num_long_term_sps (only with candidates) and
  // num_long_term_pics are written as 0.
  if (sps->long_term_present) {
    const std::uint32_t from_sequence = sps->long_term_candidates > 0 ? in.unsigned_golomb() : 0;
    const std::uint32_t own = in.unsigned_golomb();
    if (from_sequence > static_cast<std::uint32_t>(sps->long_term_candidates) || own > kMostDeltas) {
      return Slice::Unreadable;
    }
    for (std::uint32_t i = 0; i < from_sequence + own; ++i) {
      if (i < from_sequence) {
        // lt_idx_sps, absent for a single candidate.
        if (sps->long_term_candidates > 1) in.bits(ceil_log2(static_cast<std::uint64_t>(sps->long_term_candidates)));
      } else {
        in.bits(sps->picture_order_bits + 1);  // poc_lsb_lt, used_by_curr_pic_lt_flag
      }
      if (in.flag()) in.unsigned_golomb();  // delta_poc_msb_cycle_lt
    }
    if (sps->long_term_candidates > 0) header.put_golomb(0);
    header.put_golomb(0);
  }

  // sao ends true when either the luma or chroma SAO flag is set.
  if (sps->temporal_mvp) copy.flag();
  bool sao = false;
  if (sps->sao) {
    sao = copy.flag();
    if (sps->has_chroma) sao = copy.flag() || sao;
  }
  copy.signed_golomb();  // slice_qp_delta
  if (pps->slice_chroma_qp_offsets) {
    copy.signed_golomb();
    copy.signed_golomb();
  }
  if (pps->chroma_qp_offset_list) copy.flag();
  // The picture set's deblocking state holds unless the slice overrides it.
  bool deblocking_disabled = pps->deblocking_disabled;
  if (pps->deblocking_override && copy.flag()) {
    deblocking_disabled = copy.flag();
    if (!deblocking_disabled) {
      copy.signed_golomb();
      copy.signed_golomb();
    }
  }
  // slice_loop_filter_across_slices_enabled_flag exists only when some in-loop filter runs.
  if (pps->loop_filter_across_slices && (sao || !deblocking_disabled)) copy.flag();
  if (pps->entry_points) {
    // Each offset takes at least one bit, so a count above the head's byte count cannot fit;
    // offsets are at most 32 bits wide.
    const std::uint32_t offsets = copy.golomb();
    if (offsets > head.size()) return Slice::Unreadable;
    if (offsets > 0) {
      const std::uint32_t width = copy.golomb() + 1;
      if (width > 32) return Slice::Unreadable;
      for (std::uint32_t i = 0; i < offsets && !in.overrun(); ++i) copy.bits(static_cast<int>(width));
    }
  }
  if (pps->slice_header_extension) {
    const std::uint32_t length = copy.golomb();
    if (length > 256) return Slice::Unreadable;
    for (std::uint32_t i = 0; i < length; ++i) copy.bits(8);
  }
  // byte_alignment(): a one, then zeros up to the byte.
  if (!in.flag()) return Slice::Unreadable;
  while (in.position() % 8 != 0) {
    if (in.flag()) return Slice::Unreadable;
  }
  if (in.overrun()) return Slice::Unreadable;
  // The new header ends at a different bit, so it gets its own byte_alignment().
  header.put(1, 1);
  while (!header.aligned()) header.put(0, 1);

  // Where the slice data starts in the escaped unit: the header's bytes and
  // the emulation prevention bytes among them. The header ends in a byte
  // that is not zero, so none sits on the border.
  std::size_t data = in.position() / 8;
  // Maps the unescaped header length back to the escaped unit, one on for each removed byte up to
  // it. Example: 10 header bytes with one removed at index 4 give 11, plus 2 for the NAL header,
  // 13.
  for (const std::size_t at : removed) {
    if (at <= data) ++data;
  }
  data += 2;
  out.clear();
  out.reserve(unit.size() + 16);
  // The NAL header as it was, then the new header re-escaped: a 03 before any byte of 0 to 3 that
  // follows two zeros.
  out.insert(out.end(), unit.begin(), unit.begin() + 2);
  int zeros = 0;
  for (const std::uint8_t byte : header.bytes()) {
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
  // The slice data, still escaped, unchanged.
  out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(data), unit.end());
  return Slice::Rewritten;
}

struct UnitPlace {
  std::size_t begin, end;  // the unit's bytes in the packet
};

// The NAL units of `packet`, in order; nothing when it cannot be read.
std::optional<std::vector<UnitPlace>> units_of(std::span<const std::uint8_t> packet, int length_size) {
  std::vector<UnitPlace> units;
  // Length size 0 means start codes; a packet without any gives an empty list, not nothing.
  if (length_size == 0) {
    // Behind start codes (00 00 01); zeros before the next one are not the unit's.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t begin = kNone;
    // Trailing zeros belong to a four-byte start code or padding and are trimmed; empty units are
    // dropped.
    const auto close = [&](std::size_t end) {
      if (begin == kNone) return;
      while (end > begin && packet[end - 1] == 0) --end;
      if (end > begin) units.push_back({begin, end});
    };
    for (std::size_t i = 0; i + 2 < packet.size(); ++i) {
      if (packet[i] == 0 && packet[i + 1] == 0 && packet[i + 2] == 1) {
        close(i);
        begin = i + 3;
        i += 2;
      }
    }
    close(packet.size());
    return units;
  }
  // Negative sizes are refused by the caller; lengths of 0 give empty units.
  if (length_size > 4) return std::nullopt;
  const auto width = static_cast<std::size_t>(length_size);
  for (std::size_t pos = 0; pos < packet.size();) {
    if (packet.size() - pos < width) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 0; i < width; ++i) length = (length << 8) | packet[pos + i];
    pos += width;
    if (length > packet.size() - pos) return std::nullopt;
    units.push_back({pos, pos + length});
    pos += length;
  }
  return units;
}

}  // namespace

void HevcParameterSets::add_extradata(std::span<const std::uint8_t> extradata) {
  if (extradata.size() >= 23 && extradata[0] == 1) {
    // hvcC: after 22 bytes of fields, arrays of units of one type each,
    // every unit behind a 16-bit length.
    std::size_t pos = 23;
    // Byte 22 counts the arrays; each has a type byte and a 16-bit unit count. A record cut short
    // keeps the sets added before the cut.
    for (int array = 0; array < extradata[22]; ++array) {
      if (extradata.size() - pos < 3) return;
      const std::size_t count = (std::size_t{extradata[pos + 1]} << 8) | extradata[pos + 2];
      pos += 3;
      for (std::size_t i = 0; i < count; ++i) {
        if (extradata.size() - pos < 2) return;
        const std::size_t length = (std::size_t{extradata[pos]} << 8) | extradata[pos + 1];
        pos += 2;
        if (length > extradata.size() - pos) return;
        add_unit(extradata.subspan(pos, length));
        pos += length;
      }
    }
    return;
  }
  // Anything else is read as start codes.
  if (const auto units = units_of(extradata, 0)) {
    for (const UnitPlace& unit : *units) add_unit(extradata.subspan(unit.begin, unit.end - unit.begin));
  }
}

void HevcParameterSets::add_unit(std::span<const std::uint8_t> unit) {
  // Only base-layer sequence and picture sets are kept.
  if (unit.size() < 3 || !base_layer(unit)) return;
  const int type = nal_type(unit);
  if (type != kSequenceSet && type != kPictureSet) return;
  const std::vector<std::uint8_t> payload = unescaped(unit.subspan(2));
  BitReader in(payload);
  if (type == kSequenceSet) {
    // A set that cannot be read may have replaced any of them.
    if (auto parsed = parse_sequence_set(in)) {
      sequences_[parsed->first] = parsed->second;
    } else {
      sequences_ = {};
    }
    return;
  }
  // The id is read apart so a set failing later still drops the stale entry under it; the bound
  // keeps a too large id from indexing.
  BitReader id_reader(payload);
  const std::uint32_t id = id_reader.unsigned_golomb();
  if (auto parsed = parse_picture_set(in)) {
    pictures_[parsed->first] = parsed->second;
  } else if (id < pictures_.size()) {
    pictures_[id].reset();
  }
}

// True only when at least one picture set is known and every known one enables wavefronts.
bool HevcParameterSets::wavefronts() const {
  bool any = false;
  for (const std::optional<Picture>& pps : pictures_) {
    if (pps && !pps->wavefronts) return false;
    any = any || pps.has_value();
  }
  return any;
}

// Sets in the packet update `sets` as the scan reaches them, before later slices, and stay even
// when the answer is nothing. One Unreadable slice gives nothing for the whole packet, as does a
// packet with none rewritten.
std::optional<std::vector<std::uint8_t>> hevc_start_without_references(std::span<const std::uint8_t> packet,
                                                                       int length_size, HevcParameterSets& sets) {
  if (length_size < 0) return std::nullopt;
  try {
    const auto units = units_of(packet, length_size);
    if (!units) return std::nullopt;
    std::vector<std::optional<std::vector<std::uint8_t>>> rewritten(units->size());
    bool any = false;
    for (std::size_t i = 0; i < units->size(); ++i) {
      const std::span<const std::uint8_t> unit = packet.subspan((*units)[i].begin, (*units)[i].end - (*units)[i].begin);
      // Short units and units with forbidden_zero_bit set are passed over and copied as they are.
      if (unit.size() < 3 || (unit[0] & 0x80) != 0) continue;
      const int type = nal_type(unit);
      if (type > kLastVcl) {
        sets.add_unit(unit);
        continue;
      }
      if (!base_layer(unit) || !((type >= kBlaFirst && type <= kBlaLast) || type == kCra)) continue;
      std::vector<std::uint8_t> out;
      switch (rewrite_slice(unit, sets, out)) {
        case Slice::Unreadable: return std::nullopt;
        case Slice::Unchanged: break;
        case Slice::Rewritten:
          rewritten[i] = std::move(out);
          any = true;
          break;
      }
    }
    if (!any) return std::nullopt;

    std::vector<std::uint8_t> result;
    result.reserve(packet.size() + 64 * units->size());
    std::size_t copied = 0;  // of the packet
    // Bytes between rewritten units, with their prefixes or start codes, are copied verbatim; each
    // rewritten unit gets a new prefix of the same width.
    for (std::size_t i = 0; i < units->size(); ++i) {
      const UnitPlace& place = (*units)[i];
      if (!rewritten[i]) continue;
      const std::vector<std::uint8_t>& unit = *rewritten[i];
      if (length_size > 0) {
        const std::size_t prefix = place.begin - static_cast<std::size_t>(length_size);
        result.insert(result.end(), packet.begin() + static_cast<std::ptrdiff_t>(copied),
                      packet.begin() + static_cast<std::ptrdiff_t>(prefix));
        // A unit too long for the prefix gives nothing. Example: 70000 bytes with 2-byte lengths,
        // as 70000 >> 16 is 1.
        if (length_size < 4 && unit.size() >> (8 * length_size) != 0) return std::nullopt;
        for (int b = length_size - 1; b >= 0; --b) result.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * b)));
      } else {
        // With start codes the copy runs up to the unit's first byte, keeping the start code.
        result.insert(result.end(), packet.begin() + static_cast<std::ptrdiff_t>(copied),
                      packet.begin() + static_cast<std::ptrdiff_t>(place.begin));
      }
      result.insert(result.end(), unit.begin(), unit.end());
      copied = place.end;
    }
    result.insert(result.end(), packet.begin() + static_cast<std::ptrdiff_t>(copied), packet.end());
    return result;
  } catch (...) {  // no memory for the copies
    return std::nullopt;
  }
}

}  // namespace vxapi
