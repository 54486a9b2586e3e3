// Snapshots show the colours of the source: a chart of known colours is
// encoded with every kind of colour tagging the engine meets (matrix, range,
// primaries, transfer) and must come back as the colours it was made from;
// greys stay neutral; interlaced motion is shown without combs.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vxapi/media_fixture.h"
#include "vxapi/media_test.h"
#include "vxapi/vxapi.h"

namespace {

namespace fs = std::filesystem;
using vxtest::Colour;

// Sixteen patches in four rows: white and 75 % bars, 100 % primaries, two
// skin tones, greys and near-black.
constexpr std::array<Colour, 16> kChart = {{
    {255, 255, 255}, {191, 191, 191}, {191, 191, 0}, {0, 191, 191},
    {0, 191, 0}, {191, 0, 191}, {191, 0, 0}, {0, 0, 191},
    {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {224, 172, 140},
    {141, 85, 36}, {128, 128, 128}, {64, 64, 64}, {16, 16, 16},
}};

// The chart as raw RGB of width x height, four patches across and down.
bool write_chart(const fs::path& out, int width, int height) {
  std::ofstream file(out, std::ios::binary);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Colour& c = kChart[static_cast<std::size_t>(y * 4 / height * 4 + x * 4 / width)];
      for (int k = 0; k < 3; ++k) file.put(static_cast<char>(c[static_cast<std::size_t>(k)]));
    }
  }
  return static_cast<bool>(file);
}

// zimg's conversion of the RGB chart into each kind of stream; HDR with SDR
// white at 203 cd/m2, as ITU-R BT.2408 has it.
// `to` names the matrix and range, and primaries and transfer where they
// differ from BT.709's.
std::string zscale(const std::string& to, const std::string& format) {
  std::string filter = "zscale=min=gbr:rin=full:pin=709:tin=709:npl=203:" + to;
  if (to.find("p=") == std::string::npos) filter += ":p=709";
  if (to.find("t=") == std::string::npos) filter += ":t=709";
  return filter + ",format=" + format;
}

const std::string kHevc = "log-level=error:lossless=1:colorprim=bt2020:colormatrix=bt2020nc:range=limited:";

struct Row {
  const char* name;
  const char* file;
  std::vector<std::string> encode;  // ffmpeg's output arguments, before the file
  double mean_bound;
  double max_bound;
  bool hd = false;  // 1280 x 720 rather than 64 x 64
};

const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"H.264 BT.601 limited", "601.mp4",
       {"-vf", zscale("m=170m:r=limited", "yuv420p"), "-c:v", "libx264", "-qp", "0", "-colorspace", "smpte170m",
        "-color_primaries", "smpte170m", "-color_trc", "smpte170m", "-color_range", "tv"},
       1.0, 2.0},
      {"H.264 BT.601 full", "601_full.mp4",
       {"-vf", zscale("m=170m:r=full", "yuv420p"), "-c:v", "libx264", "-qp", "0", "-colorspace", "smpte170m",
        "-color_primaries", "smpte170m", "-color_trc", "smpte170m", "-color_range", "pc"},
       1.0, 2.0},
      {"H.264 BT.709 limited", "709.mp4",
       {"-vf", zscale("m=709:r=limited", "yuv420p"), "-c:v", "libx264", "-qp", "0", "-colorspace", "bt709",
        "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"},
       1.0, 2.0},
      {"H.264 BT.709 full", "709_full.mp4",
       {"-vf", zscale("m=709:r=full", "yuv420p"), "-c:v", "libx264", "-qp", "0", "-colorspace", "bt709",
        "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "pc"},
       1.0, 2.0},
      // Primaries converted in linear light: a 709 primary is a mix of all
      // three in BT.2020, and the codes' rounding reappears in the channels
      // that should be 0, where the display curve is steepest.
      {"H.264 BT.2020 10-bit SDR", "2020.mp4",
       {"-vf", zscale("p=2020:t=709:m=2020_ncl:r=limited", "yuv420p10le"), "-c:v", "libx264", "-qp", "0",
        "-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "bt2020-10", "-color_range", "tv"},
       1.0, 8.0},
      {"H.264 untagged SD", "untagged_sd.mp4",
       {"-vf", zscale("m=170m:r=limited", "yuv420p"), "-c:v", "libx264", "-qp", "0"}, 1.0, 2.0},
      {"H.264 untagged HD", "untagged_hd.mp4",
       {"-vf", zscale("m=709:r=limited", "yuv420p"), "-c:v", "libx264", "-qp", "0"}, 1.0, 2.0, true},
      {"ProRes 4444 BT.709", "prores.mov",
       {"-vf", zscale("m=709:r=limited", "yuv444p10le"), "-c:v", "prores_ks", "-profile:v", "4", "-colorspace",
        "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"},
       1.0, 2.0},
      // The source's light fits SDR: nothing to roll off.
      {"HEVC PQ, content light 203", "pq_203.mp4",
       {"-vf", zscale("p=2020:t=smpte2084:m=2020_ncl:r=limited", "yuv420p10le"), "-c:v", "libx265",
        "-x265-params", kHevc + "transfer=smpte2084:max-cll=203,100"},
       1.5, 24.0},
      // A 1000 cd/m2 grade: the brightest patches are rolled off a little.
      {"HEVC PQ, content light 1000", "pq_1000.mp4",
       {"-vf", zscale("p=2020:t=smpte2084:m=2020_ncl:r=limited", "yuv420p10le"), "-c:v", "libx265",
        "-x265-params", kHevc + "transfer=smpte2084:max-cll=1000,400"},
       6.0, 28.0},
      {"HEVC HLG", "hlg.mp4",
       {"-vf", zscale("p=2020:t=arib-std-b67:m=2020_ncl:r=limited", "yuv420p10le"), "-c:v", "libx265",
        "-x265-params", kHevc + "transfer=arib-std-b67"},
       6.0, 28.0},
  };
  return all;
}

constexpr int kSide = 64;
constexpr int kHdWidth = 1280, kHdHeight = 720;

// A vertical white bar that moves 8 pixels a field across black, woven into
// top-field-first interlaced frames.
constexpr int kBarStep = 8;
constexpr const char* kMovingBar =
    "nullsrc=s=320x240:r=50:d=0.48,format=gray,geq=lum='if(between(X-N*8,0,15),235,16)',tinterlace=interleave_top";

// The chart in every kind of stream of the table, at its size.
struct Charts {
  vxtest::TempDir dir;
  fs::path path(const char* name) const { return dir / name; }
  bool ready = make();

  bool make() {
    const fs::path chart = dir / "chart.rgb", chart_hd = dir / "chart_hd.rgb";
    if (!write_chart(chart, kSide, kSide) || !write_chart(chart_hd, kHdWidth, kHdHeight)) return false;
    // All streams of a size from one ffmpeg run.
    for (const bool hd : {false, true}) {
      std::vector<std::string> args{"-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                                    hd ? fmt::format("{}x{}", kHdWidth, kHdHeight) : fmt::format("{0}x{0}", kSide),
                                    "-i", (hd ? chart_hd : chart).string()};
      for (const Row& row : rows()) {
        if (row.hd != hd) continue;
        args.insert(args.end(), row.encode.begin(), row.encode.end());
        args.push_back(path(row.file).string());
      }
      if (!vxtest::ffmpeg(args)) return false;
    }
    return true;
  }
};

// Greys from black to white, in 4:2:0 (8 and 10 bits, limited and full) and
// 4:2:2.
struct Greys {
  vxtest::TempDir dir;
  std::vector<fs::path> files{dir / "greys_8.mp4", dir / "greys_full.mp4", dir / "greys_10.mp4",
                              dir / "greys_422.mov"};
  bool ready = vxtest::ffmpeg(
      {"-f", "lavfi", "-i", "nullsrc=s=64x64:d=0.04,format=gray,geq=lum='trunc(X/4)*17',format=rgb24",
       "-vf", zscale("m=709:r=limited", "yuv420p"), "-c:v", "libx264", "-qp", "0", "-colorspace", "bt709",
       files[0].string(),
       "-vf", zscale("m=709:r=full", "yuv420p"), "-c:v", "libx264", "-qp", "0", "-colorspace", "bt709",
       "-color_range", "pc", files[1].string(),
       "-vf", zscale("m=709:r=limited", "yuv420p10le"), "-c:v", "libx264", "-qp", "0", "-colorspace", "bt709",
       files[2].string(),
       "-vf", zscale("m=709:r=limited", "yuv422p10le"), "-c:v", "prores_ks", files[3].string()});
};

// The moving bar as top-field-first H.264 (MP4, which states the field
// order; the frames themselves say bottom first) and MPEG-2 (program stream).
struct Interlaced {
  vxtest::TempDir dir;
  std::vector<fs::path> files{dir / "interlaced.mp4", dir / "interlaced.mpg"};
  bool ready = vxtest::ffmpeg({"-f", "lavfi", "-i", kMovingBar, "-c:v", "libx264", "-qp", "0", "-x264-params",
                               "interlaced=1:tff=1", "-pix_fmt", "yuv420p", files[0].string(), "-c:v", "mpeg2video",
                               "-q:v", "2", "-flags", "+ildct+ilme", "-top", "1", "-pix_fmt", "yuv420p",
                               files[1].string()});
};

// The frame at `time` of `file`, at its own size; empty when it failed.
std::vector<std::uint8_t> snapshot(vxThumbnailRenderer& renderer, const fs::path& file, int width, int height,
                                   double time = 0.0) {
  vxMediaData data;
  if (renderer.MediaFileOpen(file, &data, {}, 0) != vxOK) return {};
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  const int result =
      renderer.MediaFileSnapshot(time, pixels.data(), width, height, nullptr, vxFlipNone, 0, vxAlphaStraight);
  renderer.MediaFileClose(false);
  if (result != vxOK) return {};
  return pixels;
}

using ChartTest = vxtest::EngineTest<Charts>;
using GreyTest = vxtest::EngineTest<Greys>;
using InterlaceTest = vxtest::EngineTest<Interlaced>;

// The average colour of the middle half of patch `index` of a chart snapshot.
std::array<double, 3> patch_average(const std::vector<std::uint8_t>& bgra, int width, int height, int index) {
  const int left = index % 4 * width / 4, top = index / 4 * height / 4;
  const int w = width / 4, h = height / 4;
  std::array<double, 3> sum{};
  int count = 0;
  for (int y = top + h / 4; y < top + h * 3 / 4; ++y) {
    for (int x = left + w / 4; x < left + w * 3 / 4; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
      sum[0] += bgra[i + 2];
      sum[1] += bgra[i + 1];
      sum[2] += bgra[i];
      ++count;
    }
  }
  for (double& each : sum) each /= count;
  return sum;
}

TEST_F(ChartTest, ComesBackAsItsSourceColours) {
  std::string table = "\n| stream | mean | max |\n|---|---|---|\n";
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const int width = row.hd ? kHdWidth : kSide, height = row.hd ? kHdHeight : kSide;
    const auto pixels = snapshot(*renderer_, media_->path(row.file), width, height);
    ASSERT_FALSE(pixels.empty());
    double total = 0, worst = 0;
    std::string worst_patch;
    for (int p = 0; p < 16; ++p) {
      const auto average = patch_average(pixels, width, height, p);
      for (std::size_t k = 0; k < 3; ++k) {
        const double error = std::abs(average[k] - kChart[static_cast<std::size_t>(p)][k]);
        total += error;
        if (error > worst) {
          worst = error;
          worst_patch = fmt::format("patch {} ({:.0f}, {:.0f}, {:.0f})", p, average[0], average[1], average[2]);
        }
      }
    }
    const double mean = total / 48;
    table += fmt::format("| {} | {:.1f} | {:.1f} |\n", row.name, mean, worst);
    EXPECT_LE(mean, row.mean_bound);
    EXPECT_LE(worst, row.max_bound) << worst_patch;
  }
  std::printf("%s", table.c_str());
}

// Every grey of the source comes out with red, green and blue equal, from
// black to full white, whatever the chroma layout, depth and range.
TEST_F(GreyTest, StayNeutral) {
  for (const fs::path& file : media_->files) {
    const auto pixels = snapshot(*renderer_, file, 64, 64);
    ASSERT_FALSE(pixels.empty()) << file;
    int cast = 0;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      cast = std::max({cast, std::abs(pixels[i] - pixels[i + 1]), std::abs(pixels[i + 2] - pixels[i + 1])});
    }
    EXPECT_EQ(cast, 0) << file;
    EXPECT_EQ(vxtest::colour_at(pixels, 64, 63, 32), vxtest::kWhite) << file;  // the last column is white
    EXPECT_EQ(vxtest::colour_at(pixels, 64, 0, 32), vxtest::kBlack) << file;
  }
}

// A bar moving across interlaced frames: the snapshot shows it whole, where
// the frame's first field put it (the frame asked for, not a neighbour).
TEST_F(InterlaceTest, MotionWithoutCombs) {
  constexpr int kWidth = 320, kHeight = 240;
  for (const fs::path& file : media_->files) {
    for (const int frame : {0, 5, 11}) {
      SCOPED_TRACE(fmt::format("{} frame {}", file.filename().string(), frame));
      const auto pixels = snapshot(*renderer_, file, kWidth, kHeight, (frame + 0.5) / 25.0);
      ASSERT_FALSE(pixels.empty());
      // Combs: neighbouring rows that disagree about where the bar is.
      int combed = 0;
      for (int y = 2; y + 3 < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 4;
          if (std::abs(pixels[i + 1] - pixels[i + 1 + kWidth * 4]) > 96) ++combed;
        }
      }
      EXPECT_LE(combed, kHeight / 4);
      // The bar's left edge on a middle row: the top field's position.
      int left = -1;
      for (int x = 0; x < kWidth && left < 0; ++x) {
        if (pixels[(static_cast<std::size_t>(kHeight / 2) * kWidth + x) * 4 + 1] > 128) left = x;
      }
      EXPECT_NEAR(left, 2 * frame * kBarStep, 2);
    }
  }
}

}  // namespace
