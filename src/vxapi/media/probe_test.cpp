// Opening a file from its streams' headers answers what the full probe,
// which decodes first pictures, answers: the same metadata, pixel shape,
// alpha and frames, on every kind of file the engine meets.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "vxapi/bitstream/h264_sequence.h"
#include "vxapi/media/media_file.h"
#include "vxapi/media_fixture.h"
#include "vxapi/media_test.h"

namespace {

namespace fs = std::filesystem;

// A short clip of a moving test pattern; `encode` are ffmpeg's arguments
// after the input. `from_headers`: whether its headers say enough (FLV
// and MPEG-TS show their streams only in their packets).
struct Kind {
  // Output name under the temporary directory; ffmpeg picks the container from the extension, so
  // the same encode comes out as .mp4, .mkv, .mov, .ts or .flv.
  const char* file;
  // What described_from_headers() must say after the quick open; the full open is expected to say
  // false for every kind.
  bool from_headers;
  std::vector<std::string> encode;
  // Passed as testsrc2's s= option; 100x58 is a size that is not a multiple of 16.
  const char* size = "64x48";
  // Adds a one-second sine input, so the clip also has an audio stream.
  bool with_audio = false;
};

const std::vector<Kind>& kinds() {
  // Built once and shared, so Media::make encodes exactly these entries and every test walks them
  // in the same order.
  static const std::vector<Kind> all = {
      {"h264.mp4", true, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
      {"h264_audio.mp4", true, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}, "64x48", true},
      {"h264_cropped.mp4", true, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, "100x58"},
      {"h264_baseline.mp4", true, {"-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p"}},
      {"h264_422_10bit.mkv", true, {"-c:v", "libx264", "-pix_fmt", "yuv422p10le"}},
      {"h264_444.mp4", true, {"-c:v", "libx264", "-pix_fmt", "yuv444p"}},
      {"h264_full_range.mp4", true, {"-c:v", "libx264", "-pix_fmt", "yuvj420p"}},
      {"h264_gray.mp4", false, {"-c:v", "libx264", "-pix_fmt", "gray"}},
      {"h264_sar_4_3.mp4", true, {"-c:v", "libx264", "-x264-params", "sar=4/3", "-pix_fmt", "yuv420p"}},
      {"h264_sar_7_5.mov", true, {"-c:v", "libx264", "-x264-params", "sar=7/5", "-pix_fmt", "yuv420p"}},
      {"h264_interlaced.mp4", false, {"-c:v", "libx264", "-x264-params", "interlaced=1", "-pix_fmt", "yuv420p"}},
      {"h264_rotated.mp4", true, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-metadata:s:v", "rotate=90"}},
      {"h264.ts", false, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
      {"h264.flv", false, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
      {"hevc.mp4", false, {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le"}},
      {"prores_422.mov", true, {"-c:v", "prores_ks", "-profile:v", "2"}},
      {"prores_4444_alpha.mov", false, {"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le"}},
      {"vp9.webm", false, {"-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p"}},
      {"mpeg4.avi", false, {"-c:v", "mpeg4"}},
      {"picture.png", false, {"-frames:v", "1"}},
      {"picture.jpg", false, {"-frames:v", "1"}},
  };
  return all;
}

struct Media {
  vxtest::TempDir dir;
  // Runs make() while the fixture is being built; dir is declared above it, so the directory
  // exists before the first clip is written.
  bool ready = make();

  fs::path path(const Kind& kind) const { return dir / kind.file; }

  bool make() {
    for (const Kind& kind : kinds()) {
      // Each clip lasts one second at 25 frames a second, so it holds 25 pictures, and the 0.5
      // seconds used below falls mid-clip.
      std::vector<std::string> args{"-f", "lavfi", "-i", fmt::format("testsrc2=s={}:r=25:d=1", kind.size)};
      if (kind.with_audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=d=1"});
      args.insert(args.end(), kind.encode.begin(), kind.encode.end());
      args.push_back(path(kind).string());
      // The first clip ffmpeg fails on ends the loop, which leaves the later kinds unmade and
      // ready false.
      if (!vxtest::ffmpeg(args)) {
        ADD_FAILURE() << "could not make " << kind.file;
        return false;
      }
    }
    return true;
  }
};

using ProbeTest = vxtest::MediaTest<Media>;

// Every plane of a decoded frame, packed.
std::vector<std::uint8_t> packed(const AVFrame& frame) {
  const auto format = static_cast<AVPixelFormat>(frame.format);
  // An alignment of 1 packs rows with no padding, so frames whose linesizes differ still compare
  // equal when their pixels do.
  const int size = av_image_get_buffer_size(format, frame.width, frame.height, 1);
  if (size <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  av_image_copy_to_buffer(out.data(), size, frame.data, frame.linesize, format, frame.width, frame.height, 1);
  return out;
}

TEST_F(ProbeTest, HeadersAnswerWhatDecodingAnswers) {
  vxapi::Deadline deadline;
  for (const Kind& kind : kinds()) {
    const std::string path = media_->path(kind).string();
    // Restarted for each kind, so both opens of one file share a fresh time limit instead of what
    // earlier files left over.
    deadline.start();
    auto quick = vxapi::MediaFile::open(path, &deadline, vxapi::Probe::FromHeaders);
    auto full = vxapi::MediaFile::open(path, &deadline, vxapi::Probe::Decoding);
    ASSERT_TRUE(quick.has_value()) << path;
    ASSERT_TRUE(full.has_value()) << path;
    EXPECT_EQ((*quick)->described_from_headers(), kind.from_headers) << path;
    EXPECT_FALSE((*full)->described_from_headers()) << path;
    vxMediaData a, b;
    (*quick)->describe(a);
    (*full)->describe(b);
    EXPECT_EQ(a.codec, b.codec) << path;
    EXPECT_EQ(a.content_type, b.content_type) << path;
    EXPECT_EQ(a.width, b.width) << path;
    EXPECT_EQ(a.height, b.height) << path;
    EXPECT_EQ(a.rotation, b.rotation) << path;
    EXPECT_EQ(a.fps, b.fps) << path;
    EXPECT_EQ(a.duration, b.duration) << path;
    EXPECT_EQ(a.num_audio_channels, b.num_audio_channels) << path;
    EXPECT_EQ(a.has_alpha_channel, b.has_alpha_channel) << path;
    EXPECT_EQ(a.supports_hw_decode, b.supports_hw_decode) << path;
    EXPECT_EQ(a.artist, b.artist) << path;
    EXPECT_EQ(a.title, b.title) << path;
    EXPECT_EQ((*quick)->pixel_aspect(), (*full)->pixel_aspect()) << path;
    EXPECT_EQ((*quick)->mirrored(), (*full)->mirrored()) << path;
    // The first picture and one from the middle; the picture kinds were made with -frames:v 1, so
    // for them both times can only be met by their single picture.
    for (const double seconds : {0.0, 0.5}) {
      auto x = (*quick)->frame_at(seconds);
      auto y = (*full)->frame_at(seconds);
      ASSERT_TRUE(x.has_value()) << path;
      ASSERT_TRUE(y.has_value()) << path;
      EXPECT_EQ((*x)->format, (*y)->format) << path;
      // Compares every decoded byte, so the quick probe must lead to the same picture, not just
      // the same format checked above.
      EXPECT_TRUE(packed(**x) == packed(**y)) << path << " at " << seconds;
    }
  }
}

// An H.264 stream's avcC record as the demuxer hands it over, and its
// parameters as FFmpeg's full probe, which decodes, settles them.
struct Decoded {
  // Copied from extradata before the full probe runs, so it holds what the demuxer read.
  std::vector<std::uint8_t> avcc;
  // These keep their zero, none or unknown defaults when avformat_find_stream_info fails, and the
  // ASSERT_NE on av_pix_fmt_desc_get below then stops that file.
  int width = 0, height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  AVRational sar{0, 1};
  AVFieldOrder field_order = AV_FIELD_UNKNOWN;
};

// Opens the file with plain FFmpeg, apart from MediaFile, so the reference values come from
// FFmpeg's own probe; nullopt when the file cannot be opened, or when its first stream is not
// H.264 with extradata.
std::optional<Decoded> decoded(const fs::path& file) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::optional<Decoded> out;
  const AVCodecParameters* codec = format->nb_streams > 0 ? format->streams[0]->codecpar : nullptr;
  if (codec != nullptr && codec->codec_id == AV_CODEC_ID_H264 && codec->extradata_size > 0) {
    out.emplace();
    out->avcc.assign(codec->extradata, codec->extradata + codec->extradata_size);
    if (avformat_find_stream_info(format, nullptr) >= 0) {
      out->width = codec->width;
      out->height = codec->height;
      out->format = static_cast<AVPixelFormat>(codec->format);
      out->sar = codec->sample_aspect_ratio;
      out->field_order = codec->field_order;
    }
  }
  // Reached on every path after a successful open, whether or not a record was found.
  avformat_close_input(&format);
  return out;
}

TEST_F(ProbeTest, SequenceHeaderAgreesWithTheDecoder) {
  int checked = 0;
  for (const Kind& kind : kinds()) {
    const fs::path path = media_->path(kind);
    const auto stream = decoded(path);
    if (!stream) continue;  // not H.264 with an avcC record
    ++checked;
    // Parses the same avcC bytes that describe_from_headers reads.
    const auto seq = vxapi::h264_sequence(stream->avcc);
    ASSERT_TRUE(seq.has_value()) << path;
    EXPECT_EQ(seq->width, stream->width) << path;
    EXPECT_EQ(seq->height, stream->height) << path;
    // frames_only must hold exactly when FFmpeg settles on progressive order, so the interlaced
    // clip must give false.
    EXPECT_EQ(seq->frames_only, stream->field_order == AV_FIELD_PROGRESSIVE) << path;
    EXPECT_EQ(seq->sar_num, stream->sar.num) << path;
    EXPECT_EQ(seq->sar_den, stream->sar.den) << path;
    const AVPixFmtDescriptor* pixels = av_pix_fmt_desc_get(stream->format);
    ASSERT_NE(pixels, nullptr) << path;
    // Depth of the first component: 10 for the yuv422p10le clip, 8 for the other libx264 kinds.
    EXPECT_EQ(seq->luma_bits, pixels->comp[0].depth) << path;
    if (seq->chroma_format == 0) {
      // Monochrome comes out of FFmpeg's decoder as 4:2:0 with grey chroma.
      EXPECT_EQ(pixels->nb_components, 3) << path;
    } else {
      // 4:4:4 (3) keeps chroma at full width, while 4:2:0 (1) and 4:2:2 (2) halve it; only 4:2:0
      // halves the height too, so the 4:2:2 clip expects 1 and 0.
      EXPECT_EQ(pixels->log2_chroma_w, seq->chroma_format == 3 ? 0 : 1) << path;
      EXPECT_EQ(pixels->log2_chroma_h, seq->chroma_format == 1 ? 1 : 0) << path;
    }
    // FFmpeg shows full range only through the yuvj formats, as the yuvj420p clip gives.
    EXPECT_EQ(seq->full_range, std::string_view(pixels->name).starts_with("yuvj")) << path;
  }
  // Fourteen kinds are encoded with libx264; requiring ten checks keeps the test from passing when
  // most of them are skipped.
  EXPECT_GE(checked, 10);
}

// Builds a valid avcC record by hand, confirms that it parses, then checks that each record broken
// in one place is rejected.
TEST(H264Sequence, UnreadableRecordsGiveNothing) {
  // A minimal Baseline sequence header for 16x16: profile 66, level 10, id 0,
  // log2_max_frame_num 4, poc type 2, one reference frame, 1x1 macroblocks,
  // frames only, no cropping, no VUI.
  const std::vector<std::uint8_t> sps = {0x67, 0x42, 0x00, 0x0A, 0xDA, 0x79};
  // Eight leading bytes, the last two of which hold the set's length, here sps.size() = 6, so the
  // set fills indices 8 to 13.
  std::vector<std::uint8_t> record = {1, 0x42, 0x00, 0x0A, 0xFF, 0xE1, 0, static_cast<std::uint8_t>(sps.size())};
  record.insert(record.end(), sps.begin(), sps.end());
  record.insert(record.end(), {1, 0, 4, 0x68, 0xCE, 0x38, 0x80});  // one picture parameter set
  const auto seq = vxapi::h264_sequence(record);
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(seq->width, 16);
  EXPECT_EQ(seq->height, 16);
  EXPECT_EQ(seq->chroma_format, 1);
  EXPECT_TRUE(seq->frames_only);

  // A copy with one byte replaced, so each broken record differs from the valid one in a single
  // place.
  auto changed = [&](std::size_t at, std::uint8_t value) {
    std::vector<std::uint8_t> copy = record;
    copy[at] = value;
    return copy;
  };
  const std::vector<std::vector<std::uint8_t>> broken = {
      {},
      std::vector<std::uint8_t>(record.begin(), record.begin() + 8),   // no set behind the length
      std::vector<std::uint8_t>(record.begin(), record.begin() + 12),  // cut inside the set
      changed(0, 0),                                                   // not version 1
      changed(5, 0xE2),                                                // two sequence sets
      changed(5, 0xE0),                                                // none
      changed(7, 0),                                                   // empty set
      changed(7, 200),                                                 // length past the end
      changed(8, 0x68),                                                // a picture set in its place
      changed(12, 0x00),  // codes that run past the end
  };
  // Failures print the case's index in broken, because the records themselves are raw bytes.
  for (std::size_t i = 0; i < broken.size(); ++i) {
    EXPECT_FALSE(vxapi::h264_sequence(broken[i]).has_value()) << "case " << i;
  }
}

}  // namespace
