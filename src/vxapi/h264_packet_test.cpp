#include "vxapi/h264_packet.h"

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
  for (const auto& c : cases) EXPECT_EQ(vxengine::h264_length_size(c.extradata), c.size);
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
    EXPECT_EQ(vxengine::is_unreferenced_picture(cases[i].packet, cases[i].length_size), cases[i].droppable)
        << "case " << i;
  }
}

}  // namespace
