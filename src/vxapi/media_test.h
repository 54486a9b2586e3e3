// A GoogleTest base for suites that share media files made once with the
// ffmpeg command: `Media` is a type whose constructor makes the files and
// sets its member `ready`. Tests are skipped when ffmpeg is not on PATH.
#pragma once

#include <gtest/gtest.h>

#include "vxapi/media_fixture.h"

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

}  // namespace vxtest
