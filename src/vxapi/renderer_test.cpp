/*
 * Tests the thumbnail renderer end to end, on media made once per suite with FFmpeg-based helpers.
 * The tests check the metadata reported on open, which frame is chosen by time, turning, flipping,
 * scaling and insets, display rotation against FFmpeg's own output, alpha shown over black,
 * audio-only files, and files or sizes that must be refused. Each test opens files through the
 * fixture's renderer_ and reads back dense BGRA snapshots, mostly checking the colours at the four
 * corners or at the centre.
 */
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "vxapi/media_fixture.h"
#include "vxapi/media_test.h"
#include "vxapi/vxapi.h"

namespace {

namespace fs = std::filesystem;
using vxtest::Colour, vxtest::corners, vxtest::kRed, vxtest::kGreen, vxtest::kBlue, vxtest::kWhite;


// Media shared by all tests of the suite, made once.
struct Media {
  vxtest::TempDir dir;
  fs::path counting = dir / "counting.mp4";
  fs::path one_key_frame = dir / "one_key_frame.mp4";  // a single group of pictures
  fs::path quadrants = dir / "quadrants.png";
  fs::path translucent = dir / "translucent.png";
  fs::path quadrant_clip = dir / "quadrants.mp4";
  fs::path rotated = dir / "rotated.mp4";
  fs::path song = dir / "song.mp3";
  fs::path truncated = dir / "truncated.mp4";
  fs::path noise = dir / "noise.mp4";
  bool ready = false;

  Media() {
    // The && chain stops at the first helper that fails, leaving ready false, so later files are
    // never made from a missing one.
    ready = vxtest::make_counting_clip(counting, 25, 25, 5) && vxtest::make_counting_clip(one_key_frame, 25, 25, 25) && vxtest::make_quadrant_png(quadrants, 64, 48, 255) &&
            vxtest::make_quadrant_png(translucent, 64, 48, 128) &&
            vxtest::make_clip_of_picture(quadrants, quadrant_clip, 1) &&
            vxtest::make_rotated_copy(quadrant_clip, rotated, 90) &&
            vxtest::make_tagged_mp3(song, "\xC3\x84rtist", "T\xC3\xADtle");
    // Returning here keeps the copy and resize below from working on files that were never made.
    if (!ready) return;
    // The clip's index sits at its end, so cutting the end off leaves no index.
    fs::copy_file(counting, truncated);
    // Halving the length keeps the start of the clip but drops its end, where the index sits.
    fs::resize_file(truncated, fs::file_size(counting) / 2);
    std::ofstream out(noise, std::ios::binary);
    // A fixed seed and a linear congruential step make the same 64 KiB of noise on every run; the
    // top byte of each state is written because the low bits of such a generator repeat quickly.
    std::uint32_t state = 12345;
    for (int i = 0; i < 65536; ++i) {
      state = state * 1664525U + 1013904223U;
      out.put(static_cast<char>(state >> 24));
    }
  }
};

class RendererTest : public vxtest::EngineTest<Media> {
 protected:

  // Opens with no effects and audio_only 0.
  int open(const fs::path& path, vxMediaData& data) { return renderer_->MediaFileOpen(path, &data, {}, 0); }

  // Renders the open file and answers the BGRA pixels.
  std::vector<std::uint8_t> snapshot(int width, int height, double time = 0.0, int rotation = 0,
                                     vxFlipMode flip = vxFlipNone, vxAlphaType alpha = vxAlphaStraight,
                                     vxINSETSf insets = {}) {
    // Rows are dense, width * 4 bytes, matching the stride the renderer writes into the caller's
    // buffer.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 4));
    const int result =
        renderer_->MediaFileSnapshot(time, pixels.data(), width, height, &insets, flip, rotation, alpha);
    // EXPECT rather than ASSERT, so the pixels still come back and the caller's checks report too.
    EXPECT_EQ(result, vxOK);
    return pixels;
  }

};

TEST_F(RendererTest, VideoMetadataAgreesWithFfprobe) {
  vxMediaData data;
  ASSERT_EQ(open(media_->counting, data), vxOK);
  EXPECT_EQ(data.width, 64);
  EXPECT_EQ(data.height, 48);
  EXPECT_FLOAT_EQ(data.fps, 25.0F);
  // value_or("0") turns a failed probe into a failed comparison instead of an exception from stod.
  EXPECT_NEAR(data.duration, std::stod(vxtest::probe(media_->counting, "format=duration").value_or("0")), 1e-3);
  EXPECT_EQ(data.codec, "h264");
  EXPECT_EQ(data.content_type, vxContentVideo);
  EXPECT_EQ(data.rotation, 0);
  EXPECT_EQ(data.num_audio_channels, 0);
  EXPECT_FALSE(data.has_alpha_channel);
}

// Forward and backward through one open file, in short groups of pictures
// and in one long one (where every frame is decoded from the first).
TEST_F(RendererTest, FrameAtTime) {
  // Pairs of time in seconds and the frame expected at 25 fps, taking the frame on show: 0.39 * 25
  // = 9.75 gives frame 9, and 0.7 gives 17.5, so frame 17. Times before the start clamp to frame
  // 0, and times past the end clamp to 24. The times also jump backward (0.5 then 0.21) so that
  // seeking back is exercised.
  const std::pair<double, int> cases[] = {
      {-1.0, 0}, {0.0, 0}, {0.1, 2}, {0.39, 9}, {0.5, 12}, {0.21, 5}, {0.96, 24}, {0.7, 17}, {5.0, 24}, {1e300, 24},
  };
  for (const fs::path& clip : {media_->counting, media_->one_key_frame}) {
    vxMediaData data;
    ASSERT_EQ(open(clip, data), vxOK);
    for (auto [time, frame] : cases) {
      const auto pixels = snapshot(64, 48, time);
      // The number is read from the pixel at row 24, column 32, the centre of the 64 x 48 frame.
      EXPECT_EQ(vxtest::counting_frame_number(&pixels[(24 * 64 + 32) * 4]), frame) << clip << " at " << time;
      bool opaque = true;
      // The alpha bytes sit at index 3 of each 4-byte pixel.
      for (std::size_t i = 3; i < pixels.size(); i += 4) opaque = opaque && pixels[i] == 255;
      EXPECT_TRUE(opaque) << clip << " at " << time;
    }
  }
}

TEST_F(RendererTest, PictureMetadata) {
  vxMediaData data;
  ASSERT_EQ(open(media_->translucent, data), vxOK);
  EXPECT_EQ(data.content_type, vxContentImage);
  EXPECT_EQ(data.codec, "png");
  EXPECT_TRUE(data.has_alpha_channel);
  EXPECT_EQ(data.width, 64);
  EXPECT_EQ(data.height, 48);
  EXPECT_FALSE(data.supports_hw_decode);
}

TEST_F(RendererTest, TurnsFlipsAndScales) {
  struct Case {
    int rotation;
    vxFlipMode flip;
    int width, height;
    // The corners run top-left, top-right, bottom-left, bottom-right. For example, a clockwise
    // quarter turn brings the bottom-left blue to the top left and the top-left red to the top
    // right.
    std::array<Colour, 4> expected;
  } const cases[] = {
      {0, vxFlipNone, 64, 48, {kRed, kGreen, kBlue, kWhite}},
      {0, vxFlipHorizontal, 64, 48, {kGreen, kRed, kWhite, kBlue}},
      {0, vxFlipVertical, 64, 48, {kBlue, kWhite, kRed, kGreen}},
      {0, vxFlipBoth, 64, 48, {kWhite, kBlue, kGreen, kRed}},
      {90, vxFlipNone, 48, 64, {kBlue, kRed, kWhite, kGreen}},
      {180, vxFlipNone, 64, 48, {kWhite, kBlue, kGreen, kRed}},
      {270, vxFlipNone, 48, 64, {kGreen, kWhite, kRed, kBlue}},
      {90, vxFlipHorizontal, 48, 64, {kRed, kBlue, kGreen, kWhite}},
      {-90, vxFlipNone, 64, 48, {kRed, kGreen, kBlue, kWhite}},  // not a turn the engine knows
      {0, vxFlipNone, 320, 240, {kRed, kGreen, kBlue, kWhite}},   // scaled up
      {0, vxFlipNone, 30, 40, {kRed, kGreen, kBlue, kWhite}},     // stretched to the size asked for
  };
  vxMediaData data;
  ASSERT_EQ(open(media_->quadrants, data), vxOK);
  for (const Case& c : cases) {
    // For 90 and 270 the size asked for is the turned one, 48 x 64.
    const auto pixels = snapshot(c.width, c.height, 0.0, c.rotation, c.flip);
    vxtest::expect_corners(corners(pixels, c.width, c.height), c.expected,
                "rotation " + std::to_string(c.rotation) + " flip " + std::to_string(c.flip));
  }
}

// One renderer through files whose frames differ in pixel format or size:
// each snapshot is converted from its own source.
TEST_F(RendererTest, EachSnapshotScaledFromItsOwnSource) {
  // The snapshots alternate between the PNG and the clip made from it, twice over. Each snapshot
  // therefore follows one from a source of another format, so a scaler or other state kept from
  // the previous file would show in the corners.
  for (int round = 0; round < 2; ++round) {
    for (const fs::path& source : {media_->quadrants, media_->quadrant_clip}) {
      vxMediaData data;
      ASSERT_EQ(open(source, data), vxOK);
      vxtest::expect_corners(corners(snapshot(64, 48), 64, 48), {kRed, kGreen, kBlue, kWhite},
                  source.filename().string());
    }
  }
}

TEST_F(RendererTest, InsetsCutTheUprightPicture) {
  vxMediaData data;
  ASSERT_EQ(open(media_->quadrants, data), vxOK);
  // The left half cut away leaves green over white.
  vxtest::expect_corners(corners(snapshot(32, 48, 0.0, 0, vxFlipNone, vxAlphaStraight, {0, 0, 32, 0}), 32, 48),
              {kGreen, kGreen, kWhite, kWhite}, "left inset");
  // Turned a quarter clockwise, blue and red are on top; the top inset cuts them.
  vxtest::expect_corners(corners(snapshot(48, 32, 0.0, 90, vxFlipNone, vxAlphaStraight, {32, 0, 0, 0}), 48, 32),
              {kWhite, kGreen, kWhite, kGreen}, "top inset of a turned picture");
}

TEST_F(RendererTest, DisplayRotationMatchesFfmpeg) {
  vxMediaData data;
  ASSERT_EQ(open(media_->rotated, data), vxOK);
  const double reported = std::stod(vxtest::probe(media_->rotated, "stream_side_data=rotation").value_or("0"));
  // For example, ffprobe's -90 gives (360 + 90) % 360 = 90, and its 90 gives 270.
  EXPECT_EQ(data.rotation, static_cast<int>(std::lround(360.0 - reported)) % 360);  // ffprobe counts anticlockwise
  ASSERT_TRUE(data.rotation == 90 || data.rotation == 270);

  // The 64 x 48 picture turned a quarter fills 48 x 64.
  const auto pixels = snapshot(48, 64, 0.0, data.rotation);
  const auto reference = vxtest::ffmpeg_first_frame_rgb(media_->rotated);
  ASSERT_TRUE(reference && reference->size() == 48U * 64U * 3U);
  std::vector<std::uint8_t> reference_bgra;
  // The RGB24 reference is reordered to BGRA with opaque alpha, so its corners compare directly
  // with the snapshot's.
  for (std::size_t i = 0; i < reference->size(); i += 3) {
    reference_bgra.insert(reference_bgra.end(), {static_cast<std::uint8_t>((*reference)[i + 2]),
                                                 static_cast<std::uint8_t>((*reference)[i + 1]),
                                                 static_cast<std::uint8_t>((*reference)[i]), 255});
  }
  vxtest::expect_corners(corners(pixels, 48, 64), corners(reference_bgra, 48, 64), "display rotation");
}

// A snapshot shows a translucent picture over black, whatever form of alpha
// is asked for: a JPEG keeps no alpha.
TEST_F(RendererTest, AlphaFormsAllShowThePictureOverBlack) {
  vxMediaData data;
  ASSERT_EQ(open(media_->translucent, data), vxOK);
  for (vxAlphaType type : {vxAlphaStraight, vxAlphaPremultiplied, vxAlphaDisabled}) {
    const auto pixels = snapshot(64, 48, 0.0, 0, vxFlipNone, type);
    // The pixel at (4, 4) lies in the top-left quadrant. Over black its alpha becomes 255, and red
    // 255 at alpha 128 becomes (255 * 128 + 127) / 255 = 128.
    EXPECT_EQ(pixels[(4 * 64 + 4) * 4 + 3], 255) << type;
    EXPECT_NEAR(pixels[(4 * 64 + 4) * 4 + 2], 128, 1) << type;  // red of the top-left quadrant, at alpha 128
  }
}

TEST_F(RendererTest, AudioFile) {
  vxMediaData data;
  // audio_only is 1. Opening succeeds, and the snapshot, past its size checks, is refused because
  // the file has no picture.
  ASSERT_EQ(renderer_->MediaFileOpen(media_->song, &data, {}, 1), vxOK);
  EXPECT_EQ(data.content_type, vxContentAudio);
  EXPECT_EQ(data.codec, "mp3");
  EXPECT_EQ(data.num_audio_channels, 2);
  EXPECT_EQ(data.artist, "\xC3\x84rtist");
  EXPECT_EQ(data.title, "T\xC3\xADtle");
  EXPECT_NEAR(data.duration, 1.0, 0.1);
  std::vector<std::uint8_t> pixels(16 * 16 * 4);
  EXPECT_EQ(renderer_->MediaFileSnapshot(0.0, pixels.data(), 16, 16, nullptr, vxFlipNone, 0, vxAlphaStraight),
            vxErrorNoVideo);
}

TEST_F(RendererTest, UnusableFilesFailToOpen) {
  const fs::path missing = media_->dir / "missing.mp4";
  // Opening a named pipe that nobody writes to would wait for ever.
  const fs::path fifo = media_->dir / "fifo.mp4";
  // ASSERT stops the test if the pipe cannot be made, since the cases below depend on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path cases[] = {
      missing, media_->truncated, media_->noise, media_->dir.path(), fifo, "/dev/zero",
      // Looks like other protocols, but only ever names a local file.
      "http://127.0.0.1:9/clip.mp4", "concat:" + media_->counting.string() + "|" + media_->counting.string(),
      "",
  };
  // MediaFileOpen drops the open file before trying, so each failed open must leave nothing to
  // snapshot.
  for (const fs::path& path : cases) {
    vxMediaData data;
    EXPECT_NE(open(path, data), vxOK) << path;
    std::vector<std::uint8_t> pixels(16 * 16 * 4);
    EXPECT_EQ(renderer_->MediaFileSnapshot(0.0, pixels.data(), 16, 16, nullptr, vxFlipNone, 0, vxAlphaStraight),
              vxErrorNotOpen);
  }
}

TEST_F(RendererTest, RefusesUnusableSizes) {
  vxMediaData data;
  ASSERT_EQ(open(media_->counting, data), vxOK);
  // Four bytes are enough because every size here is refused before anything is written.
  std::vector<std::uint8_t> pixels(4);
  const std::pair<int, int> sizes[] = {{0, 0}, {0, 10}, {10, 0}, {-1, 10}, {vxMaxSnapshotSide + 1, 1},
                                       {vxMaxSnapshotSide, vxMaxSnapshotSide}};
  for (auto [width, height] : sizes) {
    EXPECT_EQ(renderer_->MediaFileSnapshot(0.0, pixels.data(), width, height, nullptr, vxFlipNone, 0,
                                           vxAlphaStraight),
              vxErrorSize)
        << width << "x" << height;
  }
  // After closing, even a valid 1 x 1 snapshot reports that no file is open.
  renderer_->MediaFileClose(false);
  EXPECT_EQ(renderer_->MediaFileSnapshot(0.0, pixels.data(), 1, 1, nullptr, vxFlipNone, 0, vxAlphaStraight),
            vxErrorNotOpen);
}

// Four frames of 100 ms: red, green, blue, white; as WebP and as GIF.
struct Animation {
  vxtest::TempDir dir;
  fs::path webp = dir / "animated.webp";
  fs::path gif = dir / "animated.gif";
  // A single ffmpeg run writes both files. At 10 fps for 0.4 s there are four frames; geq lights
  // red for frame 0, green for 1, blue for 2, and all three for frame 3, giving white.
  bool ready = vxtest::ffmpeg({"-f", "lavfi", "-i",
                               "nullsrc=s=64x48:r=10:d=0.4,format=rgb24,geq=r='255*(eq(N,0)+eq(N,3))':"
                               "g='255*(eq(N,1)+eq(N,3))':b='255*(eq(N,2)+eq(N,3))'",
                               "-c:v", "libwebp", "-lossless", "1", "-loop", "0", webp.string(), "-loop", "0",
                               gif.string()});
};

using AnimationTest = vxtest::EngineTest<Animation>;

// An animated WebP is described like the same animation as a GIF, and
// shows the frame on show at the time asked for.
TEST_F(AnimationTest, AnimatedWebpFramesByTime) {
  vxMediaData gif;
  // The GIF is opened first only to serve as the reference description for the WebP.
  ASSERT_EQ(renderer_->MediaFileOpen(media_->gif, &gif, {}, 0), vxOK);
  vxMediaData data;
  ASSERT_EQ(renderer_->MediaFileOpen(media_->webp, &data, {}, 0), vxOK);
  EXPECT_EQ(data.codec, "webp");
  EXPECT_EQ(data.content_type, vxContentVideo);
  EXPECT_EQ(data.content_type, gif.content_type);
  EXPECT_EQ(data.width, 64);
  EXPECT_EQ(data.height, 48);
  EXPECT_FLOAT_EQ(data.fps, gif.fps);
  EXPECT_FLOAT_EQ(data.duration, gif.duration);
  EXPECT_FLOAT_EQ(data.duration, 0.4F);
  EXPECT_FALSE(data.supports_hw_decode);
  // Frames change every 0.1 s, so 0.1 exactly shows the second frame, green. Times past the end
  // show the last frame, and negative times show the first.
  const std::pair<double, Colour> cases[] = {
      {0.0, kRed}, {0.15, kGreen}, {0.25, kBlue}, {0.35, kWhite}, {5.0, kWhite}, {-1.0, kRed}, {0.1, kGreen},
  };
  for (const auto& [time, colour] : cases) {
    std::vector<std::uint8_t> pixels(32 * 24 * 4);
    ASSERT_EQ(renderer_->MediaFileSnapshot(time, pixels.data(), 32, 24, nullptr, vxFlipNone, 0, vxAlphaStraight),
              vxOK);
    // The point (16, 12) is the centre of the 32 x 24 snapshot.
    EXPECT_EQ(vxtest::colour_at(pixels, 32, 16, 12), colour) << "at " << time;
  }
}

TEST(RendererSetup, MissingResourceFolder) {
  vxRenderCreateOptions options;
  // A folder that does not exist makes the constructor set a not-ready status.
  options.resource_path = "/nonexistent/GLSL";
  vxThumbnailRenderer renderer(options);
  EXPECT_NE(renderer.Status(), vxOK);
  vxMediaData data;
  // MediaFileOpen returns that status before looking at the path, so /dev/null is never opened.
  EXPECT_EQ(renderer.MediaFileOpen("/dev/null", &data, {}, 0), renderer.Status());
}

}  // namespace
