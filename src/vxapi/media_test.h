// A GoogleTest base for suites that share media files made once with the
// ffmpeg command: `Media` is a type whose constructor makes the files and
// sets its member `ready`. Tests are skipped when ffmpeg is not on PATH.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "vxapi/media_fixture.h"
#include "vxapi/vxapi.h"

namespace vxtest {

template <class Media>
class MediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (ffmpeg_available()) media_ = new Media();
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  void SetUp() override {
    if (media_ == nullptr) GTEST_SKIP() << "ffmpeg is not on PATH";
    ASSERT_TRUE(media_->ready) << "could not make the media files";
  }

  static inline Media* media_ = nullptr;
};

// A MediaTest whose tests each get an engine renderer of their own, its
// resource folder the media's folder.
template <class Media>
class EngineTest : public MediaTest<Media> {
 protected:
  void SetUp() override {
    MediaTest<Media>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    vxRenderCreateOptions options;
    options.resource_path = this->media_->dir.path().c_str();
    renderer_ = std::make_unique<vxThumbnailRenderer>(options);
    ASSERT_EQ(renderer_->Status(), vxOK);
  }

  std::unique_ptr<vxThumbnailRenderer> renderer_;
};

using Colour = std::array<int, 3>;  // red, green, blue

inline constexpr Colour kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255},
    kBlack{0, 0, 0};

// The colour of one pixel of a dense BGRA picture `width` pixels wide.
inline Colour colour_at(std::span<const std::uint8_t> bgra, std::size_t width, std::size_t x, std::size_t y) {
  const std::size_t i = (y * width + x) * 4;
  return {bgra[i + 2], bgra[i + 1], bgra[i]};
}

// The colours near the four corners: top left, top right, bottom left, bottom right.
inline std::array<Colour, 4> corners(std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height) {
  return {colour_at(bgra, width, 4, 4), colour_at(bgra, width, width - 5, 4), colour_at(bgra, width, 4, height - 5),
          colour_at(bgra, width, width - 5, height - 5)};
}

// Each channel of each corner within `tolerance` of the expected one.
inline void expect_corners(const std::array<Colour, 4>& actual, const std::array<Colour, 4>& expected,
                           const std::string& what, int tolerance = 12) {
  for (std::size_t c = 0; c < 4; ++c) {
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(actual[c][k], expected[c][k], tolerance) << what << ", corner " << c << ", channel " << k;
    }
  }
}

}  // namespace vxtest
