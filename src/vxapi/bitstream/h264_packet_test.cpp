#include "vxapi/bitstream/h264_packet.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(H264Packet, LengthSizeFromAvcC) {
  const struct {
    Bytes extradata;
    int size;
  } cases[] = {
      {{1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0}, 4},
      {{1, 0x64, 0, 0x1F, 0xFD, 0xE1, 0}, 2},
      {{1, 0x64, 0, 0x1F, 0xFC, 0xE1, 0}, 1},
      {{1, 0x64, 0, 0x1F, 0xFE, 0xE1, 0}, 0},  // three bytes: not allowed
      {{0, 0, 0, 1, 0x67, 0x64, 0}, 0},        // start codes
      {{1, 0x64, 0, 0x1F, 0xFF}, 0},           // too short
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(vxapi::h264_length_size(c.extradata), c.size);
}

TEST(H264Packet, OnlyUnreferencedPicturesCanBeLeftOut) {
  // NAL headers: 0x01 non-reference slice, 0x21/0x41 referenced slices,
  // 0x65 IDR, 0x09 delimiter, 0x0C filler, 0x06 SEI, 0x67 SPS, 0x0A end of
  // sequence.
  const struct {
    Bytes packet;
    int length_size;
    bool droppable;
  } cases[] = {
      {{0, 0, 0, 3, 0x01, 0x9A, 0x00}, 4, true},
      {{0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 2, 0x01, 0x9A, 0, 0, 0, 1, 0x0C}, 4, true},
      {{0, 2, 0x01, 0x9A, 0, 2, 0x01, 0x9B}, 2, true},  // two slices
      {{2, 0x01, 0x9A}, 1, true},
      {{0, 0, 0, 3, 0x21, 0x9A, 0x00}, 4, false},
      {{0, 0, 0, 3, 0x41, 0x9A, 0x00}, 4, false},
      {{0, 0, 0, 2, 0x01, 0x9A, 0, 0, 0, 2, 0x41, 0x9A}, 4, false},  // one slice referenced
      {{0, 0, 0, 2, 0x65, 0x88}, 4, false},
      {{0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 2, 0x01, 0x9A}, 4, false},
      {{0, 0, 0, 2, 0x67, 0x64, 0, 0, 0, 2, 0x01, 0x9A}, 4, false},
      {{0, 0, 0, 2, 0x01, 0x9A, 0, 0, 0, 1, 0x0A}, 4, false},
      {{0, 0, 0, 2, 0x09, 0xF0}, 4, false},              // no picture at all
      {{0, 0, 0, 3, 0x81, 0x9A, 0x00}, 4, false},        // forbidden bit
      {{0, 0, 0, 9, 0x01, 0x9A}, 4, false},              // length past the end
      {{0, 0, 0, 0, 0, 0, 0, 2, 0x01, 0x9A}, 4, false},  // empty unit
      {{0, 0, 0, 2, 0x01, 0x9A, 0, 0}, 4, false},        // cut-off length
      {{0, 0, 0, 1, 0x01}, 3, false},                    // unsupported length size
      {{0, 0, 1, 0x01, 0x9A}, 0, false},                 // start codes
      {{}, 4, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(vxapi::is_unreferenced_picture(cases[i].packet, cases[i].length_size), cases[i].droppable)
        << "case " << i;
  }
}

// An hvcC record of 23 bytes whose byte 21 is `byte21`.
Bytes hvcc(std::uint8_t byte21) {
  Bytes record(23, 0);
  record[0] = 1;
  record[21] = byte21;
  return record;
}

TEST(HevcPacket, LengthSizeAndSubLayersFromHvcC) {
  const struct {
    Bytes extradata;
    int size;
    int highest_temporal_id;
  } cases[] = {
      {hvcc(0x0F), 4, 0},   // one temporal layer, nested, four-byte lengths
      {hvcc(0x1B), 4, 2},   // three layers
      {hvcc(0x09), 2, 0},
      {hvcc(0x03), 4, -1},  // number of layers unknown
      {hvcc(0x0E), 0, -1},  // three-byte lengths: not allowed
      {Bytes(22, 1), 0, -1},
      {{0, 0, 0, 1, 0x40, 0x01}, 0, -1},  // start codes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vxapi::hevc_length_size(c.extradata), c.size);
    EXPECT_EQ(vxapi::hevc_highest_temporal_id(c.extradata), c.highest_temporal_id);
  }
}

TEST(HevcPacket, OnlyUnreferencedPicturesCanBeLeftOut) {
  // Two-byte NAL headers (type in bits 1 to 6 of the first byte, temporal id
  // + 1 in the low bits of the second): 0x00 0x01 TRAIL_N, 0x02 0x01
  // TRAIL_R, 0x04/0x08/0x0C/0x10 TSA_N/STSA_N/RADL_N/RASL_N, 0x14 reserved
  // non-reference, 0x26 IDR, 0x28 CRA, 0x46 delimiter, 0x4C filler, 0x4E SEI,
  // 0x42 SPS.
  const struct {
    Bytes packet;
    int highest_temporal_id;
    bool droppable;
  } cases[] = {
      {{0, 0, 0, 3, 0x00, 0x01, 0xAF}, 0, true},
      {{0, 0, 0, 3, 0x04, 0x01, 0xAF}, 0, true},
      {{0, 0, 0, 3, 0x08, 0x01, 0xAF}, 0, true},
      {{0, 0, 0, 3, 0x0C, 0x01, 0xAF}, 0, true},
      {{0, 0, 0, 3, 0x10, 0x01, 0xAF}, 0, true},
      {{0, 0, 0, 3, 0x46, 0x01, 0x50, 0, 0, 0, 3, 0x00, 0x01, 0xAF, 0, 0, 0, 2, 0x4C, 0x01}, 0, true},
      {{0, 0, 0, 3, 0x00, 0x03, 0xAF}, 2, true},   // the highest of three sub-layers
      {{0, 0, 0, 3, 0x00, 0x02, 0xAF}, 2, false},  // a lower sub-layer: higher ones may refer to it
      {{0, 0, 0, 3, 0x02, 0x01, 0xAF}, 0, false},
      {{0, 0, 0, 3, 0x14, 0x01, 0xAF}, 0, false},
      {{0, 0, 0, 3, 0x26, 0x01, 0xAF}, 0, false},
      {{0, 0, 0, 3, 0x28, 0x01, 0xAF}, 0, false},
      {{0, 0, 0, 3, 0x4E, 0x01, 0x05, 0, 0, 0, 3, 0x00, 0x01, 0xAF}, 0, false},
      {{0, 0, 0, 3, 0x42, 0x01, 0x01, 0, 0, 0, 3, 0x00, 0x01, 0xAF}, 0, false},
      {{0, 0, 0, 3, 0x00, 0x09, 0xAF}, 0, false},  // another layer
      {{0, 0, 0, 3, 0x80, 0x01, 0xAF}, 0, false},  // forbidden bit
      {{0, 0, 0, 3, 0x00, 0x01, 0xAF}, -1, false}, // sub-layers unknown
      {{0, 0, 0, 1, 0x00}, 0, false},              // header cut off
      {{0, 0, 0, 3, 0x46, 0x01, 0x50}, 0, false},  // no picture at all
      {{}, 0, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(vxapi::is_unreferenced_hevc_picture(cases[i].packet, 4, cases[i].highest_temporal_id),
              cases[i].droppable)
        << "case " << i;
  }
}

}  // namespace
