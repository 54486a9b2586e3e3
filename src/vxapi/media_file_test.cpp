#include "vxapi/media_file.h"

#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "vxapi/media_fixture.h"
#include "vxapi/media_test.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 320, kHeight = 240, kRate = 25;

// One group of pictures with B-frames, some of them referred to and some
// not: every picture is decoded from the first, and the pictures nobody
// refers to are left out on the way.
struct Media {
  vxtest::TempDir dir;
  fs::path clip = dir / "pattern.mp4";
  // MPEG-TS has no index: a seek may land on a picture that is not a key frame.
  fs::path stream = dir / "pattern.ts";
  bool ready = make(clip, 300) && make(stream, 12);

  static bool make(const fs::path& out, int gop) {
    return vxtest::ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=s={}x{}:r={}:d=3", kWidth, kHeight, kRate),
                           "-c:v", "libx264", "-preset", "veryfast", "-g", std::to_string(gop), "-bf", "3",
                           "-pix_fmt", "yuv420p", out.string()});
  }
};

using MediaFileTest = vxtest::MediaTest<Media>;

// The planes of a 4:2:0 frame, packed without row padding.
std::string packed_yuv420(const AVFrame& frame) {
  std::string out;
  for (int plane = 0; plane < 3; ++plane) {
    const int width = plane == 0 ? frame.width : (frame.width + 1) / 2;
    const int height = plane == 0 ? frame.height : (frame.height + 1) / 2;
    for (int y = 0; y < height; ++y) {
      out.append(reinterpret_cast<const char*>(frame.data[plane] + static_cast<std::ptrdiff_t>(y) * frame.linesize[plane]),
                 static_cast<std::size_t>(width));
    }
  }
  return out;
}

// The frame is the one ffmpeg decodes at that time, to the byte, whatever
// order the times come in.
TEST_F(MediaFileTest, FrameMatchesFullDecodeByFfmpeg) {
  vxengine::Deadline deadline;
  deadline.start();
  auto file = vxengine::MediaFile::open(media_->clip.string(), &deadline);
  ASSERT_TRUE(file.has_value());
  for (const int number : {61, 13, 74, 1, 38, 0, 39}) {
    auto frame = (*file)->frame_at((number + 0.5) / kRate);
    ASSERT_TRUE(frame.has_value()) << number;
    ASSERT_EQ((*frame)->format, AV_PIX_FMT_YUV420P);
    // ffmpeg's -ss starts at the first frame shown at or after the time.
    const auto expected =
        vxtest::run_capture({"ffmpeg", "-nostdin", "-v", "error", "-ss", fmt::format("{}", (number - 0.5) / kRate),
                             "-i", media_->clip.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                             "-"});
    ASSERT_TRUE(expected.has_value()) << number;
    ASSERT_EQ(expected->size(), static_cast<std::size_t>(kWidth * kHeight * 3 / 2));
    EXPECT_TRUE(packed_yuv420(**frame) == *expected) << "frame " << number;
  }
}

// Where the seek lands short of a key frame, decoding goes on until the
// decoder has recovered rather than ending at the wanted time.
TEST_F(MediaFileTest, SeekOffKeyFrameStillGivesAFrame) {
  vxengine::Deadline deadline;
  deadline.start();
  auto file = vxengine::MediaFile::open(media_->stream.string(), &deadline);
  ASSERT_TRUE(file.has_value());
  for (const int number : {37, 5, 20, 44, 61}) {
    auto frame = (*file)->frame_at((number + 0.5) / kRate);
    EXPECT_TRUE(frame.has_value()) << "frame " << number;
  }
}

}  // namespace
