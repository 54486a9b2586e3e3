// YuvToBgra's direct conversion of a decoded picture at its own size: the
// formats it takes, and half-width chroma widened at its siting, checked
// against the 4:4:4 conversion of the same picture widened by hand.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vxapi/colour/colour.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace {

using vxapi::YuvToBgra;

struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

Frame make_frame(AVPixelFormat format, int width, int height) {
  Frame frame(av_frame_alloc());
  frame->format = format;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  return frame;
}

// Sample `x` of row `row` of a plane, as an integer.
int sample(const AVFrame& frame, int plane, int row, int x, bool words) {
  const std::uint8_t* line = frame.data[plane] + static_cast<std::ptrdiff_t>(row) * frame.linesize[plane];
  if (!words) return line[x];
  std::uint16_t value;
  std::memcpy(&value, line + 2 * x, 2);
  return value;
}

void set_sample(AVFrame& frame, int plane, int row, int x, bool words, int value) {
  std::uint8_t* line = frame.data[plane] + static_cast<std::ptrdiff_t>(row) * frame.linesize[plane];
  if (!words) {
    line[x] = static_cast<std::uint8_t>(value);
    return;
  }
  const auto word = static_cast<std::uint16_t>(value);
  std::memcpy(line + 2 * x, &word, 2);
}

TEST(DirectConversionTest, TakesPlanarYuvWithFullHeightChroma) {
  struct Case {
    AVPixelFormat format;
    bool taken;
  };
  for (const Case& c : {Case{AV_PIX_FMT_YUV422P, true}, Case{AV_PIX_FMT_YUVJ422P, true},
                        Case{AV_PIX_FMT_YUV422P10LE, true}, Case{AV_PIX_FMT_YUVA422P10LE, true},
                        Case{AV_PIX_FMT_YUV444P12LE, true}, Case{AV_PIX_FMT_YUV444P16LE, true},
                        Case{AV_PIX_FMT_YUV420P, false}, Case{AV_PIX_FMT_YUV420P10LE, false},
                        Case{AV_PIX_FMT_YUV422P10BE, false}, Case{AV_PIX_FMT_NV16, false},
                        Case{AV_PIX_FMT_YUYV422, false}, Case{AV_PIX_FMT_YUV411P, false},
                        Case{AV_PIX_FMT_GBRP10LE, false}, Case{AV_PIX_FMT_GRAY10LE, false}}) {
    EXPECT_EQ(vxapi::converts_directly(c.format), c.taken) << av_get_pix_fmt_name(c.format);
  }
}

// Random samples (chroma with sharp steps, where the siting shows most) in a
// 4:2:2 picture; its direct conversion must equal the 4:4:4 conversion of
// the picture widened by the rule written out here: video's chroma sits on
// the even pixel and the odd one takes the mean of its two neighbours;
// JPEG's sits between two pixels, each taking three quarters of its own
// sample and a quarter of the neighbour on its side; edges repeat the last
// sample. Large pictures are converted in bands on several threads, small
// ones and odd widths on one.
TEST(DirectConversionTest, HalfWidthChromaIsWidenedAtItsSiting) {
  struct Case {
    AVPixelFormat format;
    AVPixelFormat wide;
    int width, height;
  };
  const std::vector<Case> cases = {
      {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P, 7, 3},
      {AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P10LE, 9, 4},
      {AV_PIX_FMT_YUVA422P10LE, AV_PIX_FMT_YUVA444P10LE, 2, 2},
      {AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P10LE, 1920, 1080},
      {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P, 1281, 721},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c.format);
    const int bits = desc->comp[0].depth;
    const bool words = bits > 8;
    const int planes = desc->nb_components;
    const int chroma_width = (c.width + 1) / 2;
    Frame half = make_frame(c.format, c.width, c.height);
    Frame wide = make_frame(c.wide, c.width, c.height);
    ASSERT_TRUE(half && wide);
    std::uniform_int_distribution<int> any(0, (1 << bits) - 1);
    for (int row = 0; row < c.height; ++row) {
      for (int x = 0; x < c.width; ++x) set_sample(*half, 0, row, x, words, any(random));
      for (int x = 0; x < chroma_width; ++x) {
        set_sample(*half, 1, row, x, words, any(random));
        set_sample(*half, 2, row, x, words, any(random));
      }
      if (planes == 4) {
        for (int x = 0; x < c.width; ++x) set_sample(*half, 3, row, x, words, any(random));
      }
    }
    const auto converter = YuvToBgra::make(AVCOL_SPC_BT709, false, bits);
    ASSERT_TRUE(converter);
    for (const bool centred : {false, true}) {
      SCOPED_TRACE(std::string(desc->name) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                   (centred ? " centred" : " left"));
      for (int row = 0; row < c.height; ++row) {
        const auto chroma = [&](int plane, int i) {
          return sample(*half, plane, row, std::clamp(i, 0, chroma_width - 1), words);
        };
        for (int x = 0; x < c.width; ++x) {
          set_sample(*wide, 0, row, x, words, sample(*half, 0, row, x, words));
          if (planes == 4) set_sample(*wide, 3, row, x, words, sample(*half, 3, row, x, words));
          const int i = x / 2;
          for (int plane : {1, 2}) {
            int value;
            if (!centred) {
              value = x % 2 == 0 ? chroma(plane, i) : (chroma(plane, i) + chroma(plane, i + 1) + 1) >> 1;
            } else {
              const int side = x % 2 == 0 ? i - 1 : i + 1;
              value = (3 * chroma(plane, i) + chroma(plane, side) + 2) >> 2;
            }
            if (x == c.width - 1 && c.width % 2 == 1) value = chroma(plane, i);  // the last, alone
            set_sample(*wide, plane, row, x, words, value);
          }
        }
      }
      const std::size_t bytes = static_cast<std::size_t>(c.width) * c.height * 4;
      std::vector<std::uint8_t> expected(bytes), direct(bytes, 0xAB);
      converter->convert(*wide, expected.data(), c.width * 4);
      ASSERT_TRUE(converter->convert_direct(*half, centred, direct.data(), c.width * 4));
      EXPECT_TRUE(expected == direct);
    }
  }
}

// A converter of another depth than the picture's writes nothing.
TEST(DirectConversionTest, RefusesAPictureOfAnotherDepth) {
  Frame frame = make_frame(AV_PIX_FMT_YUV422P10LE, 4, 2);
  ASSERT_TRUE(frame);
  const auto eight = YuvToBgra::make(AVCOL_SPC_BT709, false, 8);
  std::vector<std::uint8_t> out(4 * 2 * 4, 0xAB);
  EXPECT_FALSE(eight->convert_direct(*frame, false, out.data(), 16));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xAB; }));
}

}  // namespace
