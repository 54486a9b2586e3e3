#include "vxapi/pixels.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace vxapi {
namespace {

TEST(Pixels, QuarterTurnsOnlyForExactRightAngles) {
  const std::pair<int, int> cases[] = {{0, 0}, {90, 1}, {180, 2}, {270, 3}, {-90, 0}, {450, 0}, {360, 0}, {45, 0}};
  for (auto [degrees, turns] : cases) EXPECT_EQ(quarter_turns(degrees), turns) << degrees;
}

struct CropCase {
  int turns;
  vxINSETSf insets;  // top, bottom, left, right on the upright picture
  Crop expected;     // left, top, right, bottom of the stored frame
};

TEST(Pixels, InsetsMapToStoredEdges) {
  const vxINSETSf one_each{1.0F, 2.0F, 3.0F, 4.0F};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const CropCase cases[] = {
      {0, one_each, {3, 1, 4, 2}},
      {1, one_each, {1, 4, 2, 3}},  // stored left shows at the top
      {2, one_each, {4, 2, 3, 1}},
      {3, one_each, {2, 3, 1, 4}},  // stored top shows at the left
      {0, {-5.0F, nan, 2.4F, 2.6F}, {2, 0, 3, 0}},
      {0, {0.0F, 0.0F, 500.0F, 500.0F}, {99, 0, 0, 0}},  // wider than the frame: one pixel stays
      {0, {70.0F, 70.0F, 0.0F, 0.0F}, {0, 49, 0, 0}},
  };
  for (const CropCase& c : cases) {
    EXPECT_EQ(stored_frame_crop(100, 50, c.turns, c.insets), c.expected) << c.turns;
  }
}

// A 3 x 2 picture whose pixels hold their own index in every byte.
std::vector<std::uint8_t> numbered(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 4));
  for (int i = 0; i < width * height; ++i) std::memset(&pixels[static_cast<std::size_t>(i) * 4], i, 4);
  return pixels;
}

struct TurnCase {
  int turns;
  bool flip_h;
  bool flip_v;
  std::array<int, 6> expected;  // indices of the source pixels, row by row
};

TEST(Pixels, TurnsClockwiseThenFlips) {
  // Source:  0 1 2
  //          3 4 5
  const TurnCase cases[] = {
      {0, false, false, {0, 1, 2, 3, 4, 5}}, {0, true, false, {2, 1, 0, 5, 4, 3}},
      {0, false, true, {3, 4, 5, 0, 1, 2}},  {0, true, true, {5, 4, 3, 2, 1, 0}},
      {1, false, false, {3, 0, 4, 1, 5, 2}}, {2, false, false, {5, 4, 3, 2, 1, 0}},
      {3, false, false, {2, 5, 1, 4, 0, 3}}, {1, true, false, {0, 3, 1, 4, 2, 5}},
      {1, false, true, {5, 2, 4, 1, 3, 0}},  {2, true, false, {3, 4, 5, 0, 1, 2}},
  };
  const std::vector<std::uint8_t> source = numbered(3, 2);
  for (const TurnCase& c : cases) {
    std::vector<std::uint8_t> out(source.size(), 0xEE);
    turn_and_flip(source.data(), 3 * 4, 3, 2, out.data(), c.turns, c.flip_h, c.flip_v);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(out[i * 4], c.expected[i]) << "turns " << c.turns << " h " << c.flip_h << " v " << c.flip_v
                                           << " pixel " << i;
    }
  }
}

TEST(Pixels, CompositeOverBlack) {
  // Half, fully transparent (over pure green), opaque, and nearly transparent.
  std::array<std::uint8_t, 16> pixels{200, 100, 50, 128, 0, 255, 0, 0, 10, 20, 30, 255, 255, 255, 255, 1};
  composite_over_black(pixels.data(), 4);
  EXPECT_EQ(pixels, (std::array<std::uint8_t, 16>{100, 50, 25, 255, 0, 0, 0, 255, 10, 20, 30, 255, 1, 1, 1, 255}));
}

}  // namespace
}  // namespace vxapi
