#include "vxapi/media/media_file.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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

constexpr int kWidth = 64, kHeight = 48, kRate = 25, kFrames = 75;
constexpr std::size_t kFrameBytes = kWidth * kHeight * 3 / 2;

// Small moving test patterns with B-frames, some referred to and some not,
// in a container with a seek index (MP4) and one without (MPEG-TS, where a
// seek may land on any picture), with a key frame every 12 frames and with
// a single key frame at the start; in an open group of pictures the
// B-frames right after a key frame in the file are shown before it and refer
// to the group before.
struct Clip {
  const char* name;
  int gop;
  bool open_gop = false;
  bool hevc = false;  // HEVC, whose pictures that nothing refers to are left out as H.264's are
};
constexpr Clip kClips[] = {
    {"gop12.mp4", 12},
    {"single_key.mp4", 1000},
    {"gop12.ts", 12},
    {"single_key.ts", 1000},
    {"open_gop12.ts", 12, true},
    {"hevc_gop12.mp4", 12, false, true},
    {"hevc_single_key.mp4", 1000, false, true},
    {"hevc_gop12.ts", 12, false, true},
    {"hevc_open_gop12.mp4", 12, true, true},
    {"hevc_open_gop12.ts", 12, true, true},
};

struct Media {
  vxtest::TempDir dir;
  // Every frame of each clip as ffmpeg decodes the whole clip, in order.
  std::vector<std::string> decoded;
  bool ready = make();

  fs::path path(const Clip& clip) const { return dir / clip.name; }

  bool make() {
    for (const Clip& clip : kClips) {
      const std::string codec_params =
          clip.hevc ? fmt::format("log-level=error:bframes=3:scenecut=0:open-gop={}", clip.open_gop ? 1 : 0)
                    : std::string(clip.open_gop ? "open-gop=1" : "open-gop=0");
      const bool made = vxtest::ffmpeg(
          {"-f", "lavfi", "-i", fmt::format("testsrc2=s={}x{}:r={}", kWidth, kHeight, kRate), "-frames:v",
           std::to_string(kFrames), "-c:v", clip.hevc ? "libx265" : "libx264", "-preset", "veryfast", "-g",
           std::to_string(clip.gop), "-sc_threshold", "0", "-bf", "3", clip.hevc ? "-x265-params" : "-x264-params",
           codec_params, "-pix_fmt", "yuv420p", path(clip).string()});
      if (!made) return false;
      auto frames = vxtest::run_capture({"ffmpeg", "-nostdin", "-v", "error", "-i", path(clip).string(),
                                         "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
      if (!frames || frames->size() != kFrameBytes * kFrames) return false;
      decoded.emplace_back().swap(*frames);
    }
    return true;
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

// A requested time and the frame shown then. The order sends the seeks back
// and forth.
struct Moment {
  double seconds;
  int frame;
};
constexpr Moment kMoments[] = {
    {37.5 / kRate, 37},             // the middle, and a first request right after opening
    {11.5 / kRate, 11},             // just before a key frame
    {74.5 / kRate, kFrames - 1},    // the last frame
    {-1.0, 0},                      // before the start: the first frame
    {35.5 / kRate, 35},             // just before a key frame
    {12.5 / kRate, 12},             // a key frame
    {100.0, kFrames - 1},           // past the end: the last frame
    {23.5 / kRate, 23},             // just before a key frame
    {0.5 / kRate, 0},               // the first frame by its time
    {60.5 / kRate, 60},             // a key frame
    {59.5 / kRate, 59},             // just before it
    {47.5 / kRate, 47},             // just before a key frame
};

// The frame is the one ffmpeg's decode of the whole clip shows at that time,
// to the byte, whether the file was just opened or has been read before,
// whatever the container and however far the last key frame lies back.
TEST_F(MediaFileTest, FrameMatchesFullDecodeByFfmpeg) {
  vxapi::Deadline deadline;
  for (std::size_t c = 0; c < std::size(kClips); ++c) {
    const std::string path = media_->path(kClips[c]).string();
    deadline.start();
    auto reused = vxapi::MediaFile::open(path, &deadline);
    ASSERT_TRUE(reused.has_value()) << path;
    bool close_decoder = false;
    for (const Moment& moment : kMoments) {
      // Every other time, the reused file starts over with a new decoder.
      if (close_decoder) (*reused)->close_decoder();
      close_decoder = !close_decoder;
      const std::string expected = media_->decoded[c].substr(static_cast<std::size_t>(moment.frame) * kFrameBytes,
                                                             kFrameBytes);
      auto fresh = vxapi::MediaFile::open(path, &deadline);
      ASSERT_TRUE(fresh.has_value()) << path;
      for (vxapi::MediaFile* file : {reused->get(), fresh->get()}) {
        const bool is_fresh = file == fresh->get();
        auto frame = file->frame_at(moment.seconds);
        ASSERT_TRUE(frame.has_value()) << path << " at " << moment.seconds << (is_fresh ? " (fresh)" : "");
        ASSERT_EQ((*frame)->format, AV_PIX_FMT_YUV420P);
        EXPECT_TRUE(packed_yuv420(**frame) == expected)
            << path << " at " << moment.seconds << ": not frame " << moment.frame << (is_fresh ? " (fresh)" : "");
      }
    }
  }
}

// Without a time the first frame is wanted, and decoding stops at its
// picture just as it does when its time is asked for: the same frame, to the
// byte, from the same packets.
TEST_F(MediaFileTest, FirstFrameTakesNoMorePacketsThanItsTime) {
  vxapi::Deadline deadline;
  for (const Clip& clip : kClips) {
    const std::string path = media_->path(clip).string();
    std::string pictures[2];
    int packets[2] = {};
    for (int by_time = 0; by_time < 2; ++by_time) {
      deadline.start();
      auto file = vxapi::MediaFile::open(path, &deadline);
      ASSERT_TRUE(file.has_value()) << path;
      auto frame = (*file)->frame_at(by_time != 0 ? 0.0 : -1.0);
      ASSERT_TRUE(frame.has_value()) << path;
      pictures[by_time] = packed_yuv420(**frame);
      packets[by_time] = (*file)->packets_fed();
    }
    EXPECT_TRUE(pictures[0] == pictures[1]) << path;
    EXPECT_EQ(packets[0], packets[1]) << path;
    // With a seek index and a closed group of pictures, the key frame alone.
    if (path.ends_with(".mp4") && !clip.open_gop) {
      EXPECT_EQ(packets[0], 1) << path;
    }
  }
}

}  // namespace
