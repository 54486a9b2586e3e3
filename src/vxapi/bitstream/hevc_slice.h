// Rewriting the slice segment headers of the HEVC picture where decoding
// starts, so that the decoder makes no stand-ins for pictures it never had.
//
// A CRA or BLA picture is coded on its own, yet its slice headers list the
// pictures before it that later pictures keep referring to (its reference
// picture set). When decoding starts at such a picture, FFmpeg's decoder
// makes a grey picture for every one of them: four 2160p 10-bit pictures
// take about 100 MB, and filling them costs a quarter of the time of a key
// frame. None of them is used: the picture itself is intra coded, the
// pictures after it in decoding order and shown after it may not refer to
// anything before it, and the ones shown before it that may (RASL) are not
// decoded at a start. So the headers of that one picture are rewritten with
// an empty set; every other field and the slice data stay as they are, and
// the picture decodes to the same pixels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vxapi {

// The fields of a stream's sequence and picture parameter sets that the
// layout of a slice segment header depends on, as the stream has defined
// them so far.
class HevcParameterSets {
 public:
  struct Sequence {
    bool separate_colour_planes = false;
    bool has_chroma = true;  // ChromaArrayType != 0
    int picture_order_bits = 4;
    int slice_address_bits = 0;
    int short_term_sets = 0;
    std::array<std::uint8_t, 65> deltas{};  // the pictures in each short-term set
    bool long_term_present = false;
    int long_term_candidates = 0;
    bool temporal_mvp = false;
    bool sao = false;
  };
  struct Picture {
    int sequence = 0;
    bool dependent_slices = false;
    bool output_flag_present = false;
    int extra_slice_header_bits = 0;
    bool slice_chroma_qp_offsets = false;
    bool chroma_qp_offset_list = false;
    bool deblocking_override = false;
    bool deblocking_disabled = false;
    bool loop_filter_across_slices = false;
    bool entry_points = false;  // tiles or wavefronts
    bool wavefronts = false;    // rows of coding blocks that can be decoded side by side
    bool slice_header_extension = false;
  };

  // Takes the parameter sets of an hvcC record or of units behind start
  // codes; anything else is passed over.
  void add_extradata(std::span<const std::uint8_t> extradata);
  // Takes one NAL unit (with its two-byte header, emulation prevention
  // bytes in place) when it is a sequence or picture parameter set of the
  // base layer. A set that cannot be read replaces the one of its id with
  // nothing.
  void add_unit(std::span<const std::uint8_t> unit);

  // Whether there are picture parameter sets and each has the pictures coded
  // in wavefronts: then the decoder's slice threads decode the rows of one
  // picture side by side.
  bool wavefronts() const;

  const Sequence* sequence(std::uint32_t id) const { return id < sequences_.size() && sequences_[id] ? &*sequences_[id] : nullptr; }
  const Picture* picture(std::uint32_t id) const { return id < pictures_.size() && pictures_[id] ? &*pictures_[id] : nullptr; }

 private:
  std::array<std::optional<Sequence>, 16> sequences_;
  std::array<std::optional<Picture>, 64> pictures_;
};

// `packet` (NAL units behind `length_size`-byte lengths, or behind start
// codes when `length_size` is 0) with the reference picture set in each
// slice segment header of its CRA or BLA picture emptied; nothing when the
// packet holds no such picture, or when any of its slices cannot be read (it
// is then decoded as it is). Parameter sets in the packet are taken into
// `sets` on the way.
std::optional<std::vector<std::uint8_t>> hevc_start_without_references(std::span<const std::uint8_t> packet,
                                                                       int length_size, HevcParameterSets& sets);

}  // namespace vxapi
