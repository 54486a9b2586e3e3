/*
 * Drives render_snapshot through a ThumbnailRenderer built on a FakeEngine, which records each
 * engine call as a line in calls_. Every test checks that call log, the returned result and the
 * diagnostic lines collected into lines_.
 */
#include "plaxen/render.h"

#include <gtest/gtest.h>

#include "plaxen/renderer_bridge/fake_engine.h"

namespace plaxen {
namespace {

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // engine_ keeps a raw pointer to the fake before ownership moves into the renderer, so tests
    // can still set its media and results.
    auto fake = std::make_unique<testing::FakeEngine>(calls_, "/");
    engine_ = fake.get();
    engine_->media.width = 64;
    engine_->media.height = 48;
    // The snapshot call in the log shows rotation=90, although the request's own rotation is 0.
    engine_->media.rotation = 90;
    renderer_ = std::make_unique<plaxen::renderer_bridge::ThumbnailRenderer>(std::move(fake));
  }

  RenderResult render(std::string input, std::uint32_t width = 96, std::uint32_t height = 128) {
    RenderRequest request;
    request.input = std::move(input);
    request.width = width;
    request.height = height;
    request.use_default_native_rotation = true;
    request.position = 1.5F;
    return render_snapshot(*renderer_, std::move(request), [this](std::string_view line) { lines_ += line; });
  }

  testing::EngineCalls calls_;
  testing::FakeEngine* engine_ = nullptr;
  std::unique_ptr<plaxen::renderer_bridge::ThumbnailRenderer> renderer_;
  std::string lines_;
};

TEST_F(RenderTest, OpensRendersAndCloses) {
  const RenderResult result = render("/m/clip.mp4");
  ASSERT_TRUE(result.properties.has_value());
  ASSERT_TRUE(result.snapshot.has_value());
  EXPECT_EQ(result.snapshot->width, 96U);  // the media turned by its own rotation
  EXPECT_EQ(result.snapshot->height, 128U);
  EXPECT_EQ(calls_.log, (std::vector<std::string>{
                            "open /m/clip.mp4 audio=0",
                            "snapshot 96x128 time=1.5 insets=0,0,0,0 flip=0 rotation=90 alpha=0", "close false"}));
  // The size is 96 x 128 x 4 = 49152 bytes.
  EXPECT_EQ(lines_, "snapshot is width=96, height=128, size=49152\n");
}

TEST_F(RenderTest, AudioFilesAreNotRendered) {
  // The uppercase .MP3 still counts as sound only: the log shows audio=1 and no snapshot call.
  const RenderResult result = render("/m/Song.MP3");
  EXPECT_TRUE(result.properties.has_value());
  EXPECT_FALSE(result.snapshot.has_value());
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"open /m/Song.MP3 audio=1", "close false"}));
  EXPECT_EQ(lines_, "");
}

TEST_F(RenderTest, FailedOpenClosesNothing) {
  // An open result of -1 leaves no close in the log, because render_snapshot returns before it.
  engine_->open_result = -1;
  const RenderResult result = render("/m/gone.mp4");
  EXPECT_FALSE(result.properties.has_value());
  EXPECT_FALSE(result.snapshot.has_value());
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"open /m/gone.mp4 audio=0"}));
  EXPECT_EQ(lines_, "error opening media file: Failed to open media file: /m/gone.mp4, Error: -1\n");
}

TEST_F(RenderTest, FailedFrameKeepsTheProperties) {
  // A 0x0 box makes the snapshot fail, yet the properties are kept and close is still the last
  // call.
  const RenderResult result = render("/m/clip.mp4", 0, 0);
  EXPECT_TRUE(result.properties.has_value());
  EXPECT_FALSE(result.snapshot.has_value());
  EXPECT_EQ(calls_.log.back(), "close false");
  EXPECT_EQ(lines_, "error taking snapshot: Failed to generate snapshot\n");
}

}  // namespace
}  // namespace plaxen
