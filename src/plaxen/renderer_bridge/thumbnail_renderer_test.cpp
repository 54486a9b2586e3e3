/*
 * Tests the sizing, the effect conversion and the engine bridge. The table test drives
 * fit_snapshot_size through rotation, insets, pixel aspect, empty boxes and thin pictures, with
 * hand-worked results. The bridge tests give a ThumbnailRenderer a FakeEngine, set its answers,
 * then compare the returned values and the engine's call log. The last test builds a real engine
 * to show that a missing resource folder is reported.
 */
#include "plaxen/renderer_bridge/thumbnail_renderer.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "plaxen/renderer_bridge/fake_engine.h"

namespace plaxen::renderer_bridge {
namespace {

// One fitting case. An expected width of -1 marks a case that must fail with kScaledTooLarge, and
// the pixel aspect defaults to square.
struct FitCase {
  const char* what;
  std::uint32_t media_width, media_height;
  std::int32_t rotation;
  bool use_native;
  std::int32_t native_rotation;
  float left, top, right, bottom;
  std::uint32_t width, height;
  std::int64_t expected_width, expected_height;  // -1: kScaledTooLarge
  std::uint32_t aspect_width = 1, aspect_height = 1;  // of one stored pixel
};

TEST(FitSnapshotSize, Table) {
  // Worked examples: portrait 1080 x 1920 into 1920 x 1080 keeps the height 1080, and 1080 * 1080
  // / 1920 + 0.5 = 608. 2 x 3 into 100 x 100 gives 67, evened to 68. 4000 x 2 into 320 x 240
  // rounds its height to 0, which is raised to 1. With 16:15 pixels, 720 x 576 shows as 768 x 576,
  // the same shape as the box, so it fills 320 x 240.
  const FitCase cases[] = {
      {"same size", 1920, 1080, 0, false, 0, 0, 0, 0, 0, 1920, 1080, 1920, 1080},
      {"portrait media", 1080, 1920, 0, false, 0, 0, 0, 0, 0, 1920, 1080, 608, 1080},
      {"native quarter turn", 1920, 1080, 0, true, 90, 0, 0, 0, 0, 1920, 1080, 608, 1080},
      {"requested quarter turn", 1920, 1080, 270, false, 0, 0, 0, 0, 0, 1920, 1080, 608, 1080},
      {"native ignored", 1920, 1080, 0, false, 90, 0, 0, 0, 0, 1920, 1080, 1920, 1080},
      {"side insets", 1920, 1080, 0, false, 0, 100, 0, 100, 0, 1920, 1080, 1720, 1080},
      {"scaled up", 640, 480, 0, false, 0, 0, 0, 0, 0, 1920, 1080, 1440, 1080},
      {"odd width evened", 2, 3, 0, false, 0, 0, 0, 0, 0, 100, 100, 68, 100},
      {"wide", 3, 2, 0, false, 0, 0, 0, 0, 0, 100, 100, 100, 67},
      {"evening overshoots", 1920, 1080, 0, false, 0, 0, 0, 0, 0, 1, 1, -1, -1},
      {"zero box", 1920, 1080, 0, false, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"zero width", 1920, 1080, 0, false, 0, 0, 0, 0, 0, 0, 100, 0, 0},
      {"zero height", 1920, 1080, 0, false, 0, 0, 0, 0, 0, 100, 0, 0, 0},
      {"insets beyond media", 100, 100, 0, false, 0, 500, 0, 500, 0, 100, 100, 2, 100},
      {"minus ninety not turned", 1920, 1080, -90, false, 0, 0, 0, 0, 0, 1920, 1080, 1920, 1080},
      {"450 not turned", 1920, 1080, 450, false, 0, 0, 0, 0, 0, 1920, 1080, 1920, 1080},
      {"no media size", 0, 0, 0, false, 0, 0, 0, 0, 0, 640, 480, 480, 480},
      {"wide pixels", 720, 576, 0, false, 0, 0, 0, 0, 0, 320, 240, 320, 180, 64, 45},
      {"wide pixels turned", 720, 576, 90, false, 0, 0, 0, 0, 0, 240, 320, 180, 320, 64, 45},
      {"narrow-ish pixels", 720, 576, 0, false, 0, 0, 0, 0, 0, 320, 240, 320, 240, 16, 15},
      {"wide pixels less insets", 720, 576, 0, false, 0, 360, 0, 0, 0, 320, 240, 214, 240, 64, 45},
      // Very thin pictures keep one pixel across (the width then made even).
      {"thin wide", 4000, 2, 0, false, 0, 0, 0, 0, 0, 320, 240, 320, 1},
      {"thin tall", 2, 4000, 0, false, 0, 0, 0, 0, 0, 320, 240, 2, 240},
      {"thin wide rounds to one", 4000, 8, 0, false, 0, 0, 0, 0, 0, 320, 240, 320, 1},
      {"thin in a narrow box", 4000, 2, 0, false, 0, 0, 0, 0, 0, 1, 100, 2, 1},
  };
  // The inset comes off before the stretch: (720 - 360) * 64 / 45 = 512 wide, so 240 * 512 / 576 =
  // 213.3 rounds to 213 and is evened to 214. Each case starts from default SnapshotParams, so
  // time, flip and png stay at zero or false.
  for (const FitCase& c : cases) {
    SnapshotParams params;
    params.media_width = c.media_width;
    params.media_height = c.media_height;
    params.rotation = c.rotation;
    params.use_default_native_rotation = c.use_native;
    params.native_rotation = c.native_rotation;
    params.insets_left = c.left;
    params.insets_top = c.top;
    params.insets_right = c.right;
    params.insets_bottom = c.bottom;
    params.width = c.width;
    params.height = c.height;
    params.pixel_aspect_width = c.aspect_width;
    params.pixel_aspect_height = c.aspect_height;
    const auto fitted = fit_snapshot_size(params);
    if (c.expected_width < 0) {
      EXPECT_EQ(fitted, std::unexpected(std::string(kScaledTooLarge))) << c.what;
    } else {
      EXPECT_EQ(fitted, (FrameSize{c.expected_width, c.expected_height})) << c.what;
    }
  }
}

// 0x80000000 is 2^31, which reads as negative after the int32 cast and must give kSizeOutOfRange
// rather than a huge frame.
TEST(FitSnapshotSize, HugeBoxesFailCleanly) {
  SnapshotParams params;
  params.media_width = 1920;
  params.media_height = 1080;
  params.width = 0x80000000U;
  params.height = 1080;
  EXPECT_EQ(fit_snapshot_size(params), std::unexpected(std::string(kSizeOutOfRange)));
  // Large but in range: the product is compared in 64 bits.
  params.width = 100000;
  params.height = 100000;
  ASSERT_TRUE(fit_snapshot_size(params).has_value());
  EXPECT_EQ(fit_snapshot_size(params)->width, 100000);
}

TEST(EngineEffects, VariablesReachTheEngineAsTheyShould) {
  Effect effect{"Blur", "render-7", "uuid-1", "blurs", "Stylize", {}};
  auto variable = [](std::string name, std::uint8_t type) {
    EffectVariable v;
    v.name = std::move(name);
    v.type = type;
    return v;
  };
  EffectVariable colour = variable("tint", kEffectColor);
  colour.value = {0.1F, 0.2F, 0.3F, 0.4F};
  // min and default_value are set only to show that they do not reach the engine record.
  colour.min = {9, 9, 9, 9};
  EffectVariable dbl = variable("amount", kEffectDouble);
  // Only the first of these four values should survive the mapping of double to float.
  dbl.value = {0.5F, 7.0F, 7.0F, 7.0F};
  dbl.default_value = {3.0F, 0, 0, 0};
  // Type code 9 matches no case in engine_effects, so its record keeps type 0 and zero values.
  EffectVariable unknown = variable("odd", 9);
  unknown.value = {1, 2, 3, 4};
  effect.variables = {colour, dbl, unknown};

  const std::vector<vxEffect> records = engine_effects({effect});
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].name, "Blur");
  EXPECT_EQ(records[0].render_id, "render-7");
  EXPECT_EQ(records[0].uuid, "uuid-1");
  EXPECT_EQ(records[0].behavior_description, "blurs");
  EXPECT_EQ(records[0].category, "Stylize");
  ASSERT_EQ(records[0].variables.size(), 3U);
  const vxEffectVariable& c = records[0].variables[0];
  EXPECT_EQ(c.type, vxEffectColor);
  EXPECT_EQ(std::vector<float>(c.value, c.value + 4), (std::vector<float>{0.1F, 0.2F, 0.3F, 0.4F}));
  const vxEffectVariable& d = records[0].variables[1];
  EXPECT_EQ(d.type, vxEffectFloat);  // doubles reach the engine as floats
  EXPECT_EQ(std::vector<float>(d.value, d.value + 4), (std::vector<float>{0.5F, 0, 0, 0}));
  const vxEffectVariable& u = records[0].variables[2];
  EXPECT_EQ(u.type, 0);
  EXPECT_EQ(std::vector<float>(u.value, u.value + 4), (std::vector<float>{0, 0, 0, 0}));
  for (const vxEffectVariable& v : records[0].variables) {
    for (std::uint8_t byte : v.reserved) EXPECT_EQ(byte, 0);  // min, max and default stay behind
    EXPECT_TRUE(v.fourth_text.empty());
  }
  EXPECT_TRUE(engine_effects({}).empty());
}

class BridgeTest : public ::testing::Test {
 protected:
  // The raw engine pointer is taken before ownership moves into the renderer, and it stays valid
  // as long as renderer_ does. calls_ is declared before renderer_, so it is destroyed after the
  // engine, as FakeEngine needs.
  void SetUp() override {
    auto fake = std::make_unique<plaxen::testing::FakeEngine>(calls_, "/");
    engine_ = fake.get();
    renderer_ = std::make_unique<ThumbnailRenderer>(std::move(fake));
  }
  plaxen::testing::EngineCalls calls_;
  plaxen::testing::FakeEngine* engine_ = nullptr;
  std::unique_ptr<ThumbnailRenderer> renderer_;
};

TEST_F(BridgeTest, OpenCopiesTheMetadata) {
  // Sets every field the open copies, then expects each field in MediaProperties unchanged. The
  // expected value leaves the pixel aspect at its default 1:1.
  engine_->media.width = 1920;
  engine_->media.height = 1080;
  engine_->media.fps = 29.97F;
  engine_->media.duration = 12.5F;
  engine_->media.num_audio_channels = 2;
  engine_->media.codec = "h264";
  // A non-ASCII artist that is valid UTF-8 must pass the metadata check.
  engine_->media.artist = "\xC3\x84";
  engine_->media.title = "t";
  engine_->media.rotation = 90;
  engine_->media.content_type = vxContentVideo;
  engine_->media.supports_hw_decode = false;
  engine_->media.has_alpha_channel = true;
  const auto properties = renderer_->MediaFileOpen("/m/clip.mov", {}, false);
  ASSERT_TRUE(properties.has_value()) << properties.error();
  EXPECT_EQ(*properties, (MediaProperties{1920, 1080, 29.97F, 12.5F, 2, "h264", "\xC3\x84", "t", 90, 3, false, true}));
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"open /m/clip.mov audio=0"}));
  EXPECT_TRUE(calls_.prepared.supports_hw_decode);  // prepared before the call
  EXPECT_FALSE(calls_.prepared.has_alpha_channel);
}

TEST_F(BridgeTest, OpenFailures) {
  // The engine's failure code is carried into the message, and audio_only true shows as audio=1 in
  // the log.
  engine_->open_result = -1;
  EXPECT_EQ(renderer_->MediaFileOpen("/m/gone.mp4", {}, true),
            std::unexpected(std::string("Failed to open media file: /m/gone.mp4, Error: -1")));
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"open /m/gone.mp4 audio=1"}));

  engine_->open_result = 0;
  // An invalid UTF-8 title makes the open fail after the engine succeeded, so the bridge itself
  // must close the engine's file.
  engine_->media.title = "bad \xFF";
  EXPECT_FALSE(renderer_->MediaFileOpen("/m/bad.mp4", {}, false).has_value());
  EXPECT_EQ(calls_.log.back(), "close false");  // the engine's file does not stay open
}

TEST_F(BridgeTest, SnapshotParametersReachTheEngine) {
  // flip and alpha are the request codes, and expected holds the engine enum values as the fake
  // logs them. Flip 9 and alpha 7 are unlisted codes that fall back to no flip and disabled alpha.
  // The logged insets 1,2,3,4 show the order top, bottom, left, right.
  struct Case {
    std::uint8_t flip, alpha;
    bool use_native;
    const char* expected;
  } const cases[] = {
      {0, 0, false, "snapshot 1920x1080 time=2.5 insets=1,2,3,4 flip=0 rotation=180 alpha=0"},
      {1, 1, false, "snapshot 1920x1080 time=2.5 insets=1,2,3,4 flip=2 rotation=180 alpha=1"},
      {2, 2, false, "snapshot 1920x1080 time=2.5 insets=1,2,3,4 flip=1 rotation=180 alpha=2"},
      {3, 7, true, "snapshot 604x1080 time=2.5 insets=1,2,3,4 flip=3 rotation=90 alpha=2"},
      {9, 0, false, "snapshot 1920x1080 time=2.5 insets=1,2,3,4 flip=0 rotation=180 alpha=0"},
  };
  for (const Case& c : cases) {
    // Media 1927 x 1083 less insets of 3 + 4 across and 1 + 2 down leaves exactly 1920 x 1080, so
    // unturned cases fill the box. With the native 90 the sides swap first: 1083 - 7 = 1076 wide
    // and 1927 - 3 = 1924 tall, so 1080 * 1076 / 1924 + 0.5 = 604.49, truncated to 604.
    SnapshotParams params{.time = 2.5, .width = 1920, .height = 1080, .insets_left = 3, .insets_top = 1,
                          .insets_right = 4, .insets_bottom = 2, .flip = c.flip, .rotation = 180, .alpha = c.alpha,
                          .png = false, .use_default_native_rotation = c.use_native, .native_rotation = 90,
                          .media_width = 1927, .media_height = 1083};
    const auto snapshot = renderer_->MediaFileSnapshot(params);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_EQ(calls_.log.back(), c.expected);
    EXPECT_EQ(snapshot->data.size(), std::size_t{snapshot->width} * snapshot->height * 4);
    // The first byte matching the fake's fill shows the engine wrote straight into the returned
    // storage.
    EXPECT_EQ(snapshot->data.front(), engine_->fill);
  }
}

TEST_F(BridgeTest, SnapshotFailures) {
  SnapshotParams params{.width = 100, .height = 100, .media_width = 100, .media_height = 100};
  // The zero-size case fits to 0 x 0, passes every check and reaches the engine, whose size error
  // becomes the generic snapshot failure. The absurd case fits to 100000 x 100000 and is refused
  // by the size limits before the engine is called.
  struct Case {
    const char* what;
    SnapshotParams params;
    int engine_result;
    std::string expected;
    bool engine_called;
  } const cases[] = {
      {"png", {.width = 100, .height = 100, .png = true, .media_width = 100, .media_height = 100}, 0,
       "vxThumbnailRenderer does not support generating snapshot in PNG format", false},
      {"engine failure", params, -6, "Failed to generate snapshot", true},
      {"overshoot", {.width = 1, .height = 1, .media_width = 1920, .media_height = 1080}, 0,
       std::string(kScaledTooLarge), false},
      {"zero size", {.media_width = 100, .media_height = 100}, 0, "Failed to generate snapshot", true},
      {"absurd size", {.width = 100000, .height = 100000, .media_width = 100, .media_height = 100}, 0,
       "Snapshot dimensions are too large", false},
  };
  for (const Case& c : cases) {
    // The log is cleared for each case, so its size shows whether the engine was reached.
    calls_.log.clear();
    engine_->snapshot_result = c.engine_result;
    EXPECT_EQ(renderer_->MediaFileSnapshot(c.params), std::unexpected(c.expected)) << c.what;
    EXPECT_EQ(calls_.log.size(), c.engine_called ? 1U : 0U) << c.what;
  }
}

TEST(NewThumbnailRenderer, NeedsTheResourceFolder) {
  // A resource folder that does not exist must give a nonzero engine status; the system temporary
  // directory serves as one that exists.
  EXPECT_FALSE(new_thumbnail_renderer("/nonexistent/GLSL").has_value());
  const auto made = new_thumbnail_renderer(std::filesystem::temp_directory_path().string());
  ASSERT_TRUE(made.has_value());
  EXPECT_NE(made->get(), nullptr);
}

}  // namespace
}  // namespace plaxen::renderer_bridge
