#include "vxapi/bitstream/hevc_slice.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "vxapi/bitstream/h264_packet.h"
#include "vxapi/media_fixture.h"
#include "vxapi/media_test.h"

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// Small x265 clips whose second key frame is where decoding starts: open
// groups of pictures (a CRA picture whose set lists the pictures before
// it) in each container and framing, several slices (which this x265 makes
// in wavefronts only), wavefront entry points or none, 8 and 10 bits,
// parameter sets in the header or before each key frame too; and closed
// groups (IDR pictures, which list nothing).
struct Clip {
  const char* name;
  const char* params;  // x265 parameters beside the common ones
  const char* pixels;
  bool open_gop;
  bool wavefronts = true;
};
constexpr Clip kClips[] = {
    {"open_10bit.mp4", "", "yuv420p10le", true},
    {"open_slices.mkv", "slices=3", "yuv420p", true},
    {"open_no_wpp.mp4", "wpp=0", "yuv420p10le", true, false},
    {"open_10bit.ts", "", "yuv420p10le", true},
    {"open_headers_each_key.hevc", "repeat-headers=1:slices=3", "yuv420p", true},
    {"closed.mp4", "open-gop=0", "yuv420p", false},
    {"closed.ts", "open-gop=0:slices=2", "yuv420p10le", false},
};

struct Media {
  vxtest::TempDir dir;
  bool ready = make();

  fs::path path(const Clip& clip) const { return dir / clip.name; }

  bool make() {
    for (const Clip& clip : kClips) {
      const std::string params = fmt::format("log-level=error:ctu=16:keyint=8:min-keyint=8:scenecut=0:bframes=3{}{}",
                                             *clip.params != '\0' ? ":" : "", clip.params);
      if (!vxtest::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=128x96:r=25", "-frames:v", "20", "-c:v", "libx265",
                           "-preset", "ultrafast", "-x265-params", params, "-pix_fmt", clip.pixels,
                           path(clip).string()})) {
        return false;
      }
    }
    return true;
  }
};

using HevcSliceTest = vxtest::MediaTest<Media>;

struct Input {
  AVFormatContext* format = nullptr;
  ~Input() { avformat_close_input(&format); }
};

// The stream's parameters and its second key frame's packet.
struct KeyFrame {
  std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> codec{avcodec_parameters_alloc(),
                                                                         [](AVCodecParameters* p) { avcodec_parameters_free(&p); }};
  Bytes packet;
};

std::optional<KeyFrame> second_key_frame(const fs::path& path) {
  Input input;
  if (avformat_open_input(&input.format, path.c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(input.format, nullptr) < 0) {
    return std::nullopt;
  }
  KeyFrame key;
  avcodec_parameters_copy(key.codec.get(), input.format->streams[0]->codecpar);
  AVPacket* packet = av_packet_alloc();
  int keys = 0;
  while (av_read_frame(input.format, packet) >= 0) {
    const bool found = (packet->flags & AV_PKT_FLAG_KEY) != 0 && ++keys == 2;
    if (found) key.packet.assign(packet->data, packet->data + packet->size);
    av_packet_unref(packet);
    if (found) break;
  }
  av_packet_free(&packet);
  if (key.packet.empty()) return std::nullopt;
  return key;
}

int counting_get_buffer(AVCodecContext* decoder, AVFrame* frame, int flags) {
  ++*static_cast<int*>(decoder->opaque);
  return avcodec_default_get_buffer2(decoder, frame, flags);
}

// The planes of the one picture a fresh decoder makes of `packet`, and how
// many pictures it took memory for on the way.
struct Decoded {
  std::string planes;
  int pictures = 0;
};

Decoded decode_alone(const AVCodecParameters& codec, const Bytes& bytes) {
  Decoded decoded;
  const AVCodec* hevc = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  AVCodecContext* decoder = avcodec_alloc_context3(hevc);
  avcodec_parameters_to_context(decoder, &codec);
  decoder->thread_count = 1;
  decoder->thread_type = FF_THREAD_SLICE;
  decoder->opaque = &decoded.pictures;
  decoder->get_buffer2 = counting_get_buffer;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(decoder, hevc, nullptr) >= 0 && av_new_packet(packet, static_cast<int>(bytes.size())) >= 0) {
    std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->flags = AV_PKT_FLAG_KEY;
    avcodec_send_packet(decoder, packet);
    avcodec_send_packet(decoder, nullptr);
    if (avcodec_receive_frame(decoder, frame) >= 0) {
      const AVPixFmtDescriptor* pixels = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
      const int sample = pixels->comp[0].depth > 8 ? 2 : 1;
      for (int plane = 0; plane < 3; ++plane) {
        const int width = (plane == 0 ? frame->width : AV_CEIL_RSHIFT(frame->width, pixels->log2_chroma_w)) * sample;
        const int height = plane == 0 ? frame->height : AV_CEIL_RSHIFT(frame->height, pixels->log2_chroma_h);
        for (int y = 0; y < height; ++y) {
          decoded.planes.append(reinterpret_cast<const char*>(frame->data[plane]) + y * frame->linesize[plane],
                                static_cast<std::size_t>(width));
        }
      }
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  return decoded;
}

// Started at a CRA picture, the rewritten packet decodes to the very pixels
// of the packet as it was, and the decoder takes memory for that one picture
// only: none for stand-ins of the pictures before it. Packets without such
// a picture are left alone. The parameter sets tell wavefronts.
TEST_F(HevcSliceTest, StartPictureDecodesAloneToTheSamePixels) {
  for (const Clip& clip : kClips) {
    const auto key = second_key_frame(media_->path(clip));
    ASSERT_TRUE(key.has_value()) << clip.name;
    const std::span<const std::uint8_t> extradata(key->codec->extradata,
                                                  static_cast<std::size_t>(key->codec->extradata_size));
    vxapi::HevcParameterSets sets;
    sets.add_extradata(extradata);
    EXPECT_EQ(sets.wavefronts(), clip.wavefronts) << clip.name;
    const auto rewritten =
        vxapi::hevc_start_without_references(key->packet, vxapi::hevc_length_size(extradata), sets);
    const Decoded original = decode_alone(*key->codec, key->packet);
    ASSERT_FALSE(original.planes.empty()) << clip.name;
    if (!clip.open_gop) {
      EXPECT_FALSE(rewritten.has_value()) << clip.name;
      EXPECT_EQ(original.pictures, 1) << clip.name;
      continue;
    }
    ASSERT_TRUE(rewritten.has_value()) << clip.name;
    EXPECT_GT(original.pictures, 1) << clip.name << ": the CRA picture lists no earlier pictures";
    const Decoded alone = decode_alone(*key->codec, *rewritten);
    EXPECT_EQ(alone.pictures, 1) << clip.name;
    EXPECT_TRUE(alone.planes == original.planes) << clip.name << ": not the same picture";
  }
}

// Without the parameter sets its headers depend on, a packet cannot be
// read, and is left as it is; so is one whose units run past its end.
TEST_F(HevcSliceTest, UnreadablePacketsAreLeftAlone) {
  const auto key = second_key_frame(media_->path(kClips[0]));
  ASSERT_TRUE(key.has_value());
  const std::span<const std::uint8_t> extradata(key->codec->extradata,
                                                static_cast<std::size_t>(key->codec->extradata_size));
  vxapi::HevcParameterSets none;
  EXPECT_FALSE(none.wavefronts());
  EXPECT_FALSE(vxapi::hevc_start_without_references(key->packet, 4, none).has_value());
  vxapi::HevcParameterSets sets;
  sets.add_extradata(extradata);
  Bytes cut = key->packet;
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(vxapi::hevc_start_without_references(cut, 4, sets).has_value());
  EXPECT_FALSE(vxapi::hevc_start_without_references(Bytes{0, 0, 0, 9, 0x2A, 0x01}, 4, sets).has_value());
}

}  // namespace
