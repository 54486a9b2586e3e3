// Still pictures through the engine's own readers (JPEG decoded at a
// smaller scale, single-picture files decoded once, HEIF photos): each
// snapshot must look like the picture decoded at its full size and scaled
// the same way, and the file must be described as a full probe describes it.
// A picture decoded at a smaller scale is not bit-exact with one scaled down
// after a full decode, so the comparison allows a small error.

#include <libheif/heif.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>
#include <libswscale/swscale.h>
}

#include "vxapi/colour/icc.h"
#include "vxapi/media/media_file.h"
#include "vxapi/media_fixture.h"
#include "vxapi/media_test.h"
#include "vxapi/stills/row_picture.h"
#include "vxapi/vxapi.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 960, kHeight = 720;
// A picture with detail at every scale, softened as a lens softens a photo:
// made once, and every still below is made from it.
const std::string kPattern = fmt::format("testsrc2=s={}x{},gblur=sigma=3", kWidth, kHeight);

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// The RGBA pixels of a picture file.
std::optional<std::string> source_pixels(const fs::path& source) {
  return vxtest::run_capture(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", source.string(), "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
}

// The baseline JPEG made progressive without decoding it, by libjpeg-turbo.
bool make_progressive(const fs::path& in, const fs::path& out) {
  const std::string jpeg = read_file(in);
  tjhandle handle = tjInitTransform();
  unsigned char* result = nullptr;
  unsigned long size = 0;
  tjtransform transform{};
  transform.options = TJXOPT_PROGRESSIVE;
  const bool made = handle != nullptr &&
                    tjTransform(handle, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), 1, &result,
                                &size, &transform, 0) == 0 &&
                    write_file(out, std::string(reinterpret_cast<const char*>(result), size));
  tjFree(result);
  if (handle != nullptr) tjDestroy(handle);
  return made;
}

// A CMYK JPEG (Adobe's inverted form) of an RGBA picture.
bool make_cmyk(const std::string& rgba, const fs::path& out) {
  std::vector<unsigned char> cmyk(static_cast<std::size_t>(kWidth) * kHeight * 4);
  if (rgba.size() != cmyk.size()) return false;
  for (std::size_t i = 0; i < cmyk.size() / 4; ++i) {
    for (std::size_t k = 0; k < 3; ++k) cmyk[i * 4 + k] = static_cast<unsigned char>(rgba[i * 4 + k]);
    cmyk[i * 4 + 3] = 255;  // no black ink
  }
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const bool made = handle != nullptr &&
                    tjCompress2(handle, cmyk.data(), kWidth, 0, kHeight, TJPF_CMYK, &jpeg, &size, TJSAMP_420, 90,
                                0) == 0 &&
                    write_file(out, std::string(reinterpret_cast<const char*>(jpeg), size));
  tjFree(jpeg);
  if (handle != nullptr) tjDestroy(handle);
  return made;
}

bool encode_heic(std::string rgba, const fs::path& out);

// encode_heic in a child process of its own: the HEVC encoder that libheif
// uses keeps some of its memory to the end of the process, which the leak
// checker of sanitizer builds would count against the test.
bool make_heic(const std::string& rgba, const fs::path& out) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(encode_heic(rgba, out) ? 0 : 1);
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A HEIC photo of an RGBA picture with its left half made transparent,
// stored so that a viewer turns it (EXIF-style orientation 6: a quarter
// turn clockwise).
bool encode_heic(std::string rgba, const fs::path& out) {
  if (rgba.size() != static_cast<std::size_t>(kWidth) * kHeight * 4) return false;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth / 2; ++x) rgba[(static_cast<std::size_t>(y) * kWidth + x) * 4 + 3] = 0;
  }
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* image = nullptr;
  heif_encoding_options* options = heif_encoding_options_alloc();
  bool made = heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok &&
              heif_image_create(kWidth, kHeight, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &image).code ==
                  heif_error_Ok &&
              heif_image_add_plane(image, heif_channel_interleaved, kWidth, kHeight, 8).code == heif_error_Ok;
  if (made) {
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < kHeight; ++y) {
      std::copy_n(rgba.data() + static_cast<std::ptrdiff_t>(y) * kWidth * 4, kWidth * 4,
                  reinterpret_cast<char*>(plane + static_cast<std::ptrdiff_t>(y) * stride));
    }
    heif_encoder_set_lossy_quality(encoder, 90);
    heif_encoder_set_parameter_string(encoder, "preset", "ultrafast");
    options->image_orientation = heif_orientation_rotate_90_cw;
    made = heif_context_encode_image(context, image, encoder, options, nullptr).code == heif_error_Ok &&
           heif_context_write_to_file(context, out.c_str()).code == heif_error_Ok;
  }
  heif_encoding_options_free(options);
  if (image != nullptr) heif_image_release(image);
  if (encoder != nullptr) heif_encoder_release(encoder);
  heif_context_free(context);
  return made;
}

struct Media {
  vxtest::TempDir dir;
  bool ready = make();

  bool make() {
    const fs::path source = dir / "source.png";
    if (!vxtest::ffmpeg({"-f", "lavfi", "-i", kPattern, "-frames:v", "1", source.string()})) return false;
    // Every still in one run of ffmpeg, each output with its own options.
    std::vector<std::string> args{"-i", source.string()};
    const std::vector<std::pair<std::string, std::vector<std::string>>> stills = {
        {"baseline.jpg", {"-q:v", "2"}},
        {"full_chroma.jpg", {"-q:v", "2", "-pix_fmt", "yuvj444p"}},
        {"alpha.png", {"-vf", "format=rgba,colorchannelmixer=aa=0.6"}},
        {"alpha16.png", {"-vf", "format=rgba64be,colorchannelmixer=aa=0.6"}},
        {"deep.tiff", {"-pix_fmt", "rgb48le"}},
        {"plain.tiff", {"-pix_fmt", "rgb24", "-compression_algo", "lzw"}},
        {"alpha.tiff", {"-vf", "format=rgba,colorchannelmixer=aa=0.6", "-pix_fmt", "rgba"}},
        {"alpha_deep.tiff", {"-vf", "format=rgba,colorchannelmixer=aa=0.6", "-pix_fmt", "rgba64le"}},
        {"grey.tiff", {"-pix_fmt", "gray", "-compression_algo", "deflate"}},
        {"grey16.tiff", {"-pix_fmt", "gray16le"}},
        {"yuv.tiff", {"-pix_fmt", "yuv420p"}},
        {"plain.png", {"-pix_fmt", "rgb24"}},
        {"deep.png", {"-pix_fmt", "rgb48be"}},
        {"grey.png", {"-pix_fmt", "gray"}},
        {"grey16.png", {"-pix_fmt", "gray16be"}},
        {"palette.png", {"-pix_fmt", "pal8"}},
        {"alpha_deep.png", {"-vf", "format=rgba,colorchannelmixer=aa=0.6", "-pix_fmt", "rgba64be"}},
        {"interlaced.png", {"-pix_fmt", "rgb24", "-flags", "+ildct"}},
        {"wide_pixels.png", {"-vf", "setsar=2/1", "-pix_fmt", "rgb24"}},
        {"photo.webp", {"-c:v", "libwebp", "-quality", "90"}},
        {"plain.bmp", {"-pix_fmt", "bgr24"}},
    };
    for (const auto& [name, options] : stills) {
      args.insert(args.end(), options.begin(), options.end());
      args.push_back((dir / name).string());
    }
    const auto rgba = source_pixels(source);
    return vxtest::ffmpeg(args) && rgba && make_progressive(dir / "baseline.jpg", dir / "progressive.jpg") &&
           make_cmyk(*rgba, dir / "cmyk.jpg") &&
           write_file(dir / "exif6.jpg", vxtest::with_exif_orientation(read_file(dir / "baseline.jpg"), 6)) &&
           write_file(dir / "exif5.jpg", vxtest::with_exif_orientation(read_file(dir / "baseline.jpg"), 5)) &&
           write_file(dir / "adobe_rgb.jpg",
                      vxtest::with_icc_segment(read_file(dir / "baseline.jpg"), vxtest::adobe_rgb_profile())) &&
           make_heic(*rgba, dir / "phone.heic");
  }
};

class StillTest : public vxtest::EngineTest<Media> {
 protected:
  // A snapshot of the open file into width x height.
  std::vector<std::uint8_t> snapshot(int width, int height, int rotation, const vxINSETSf& insets) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
    EXPECT_EQ(renderer_->MediaFileSnapshot(-1.0, out.data(), width, height, &insets, vxFlipNone, rotation,
                                           vxAlphaStraight),
              vxOK);
    return out;
  }
};

// `bgra` of width x height scaled to the box as the engine scales.
std::vector<std::uint8_t> scaled(const std::vector<std::uint8_t>& bgra, int width, int height, int box_width,
                                 int box_height) {
  SwsContext* scaler = sws_getContext(width, height, AV_PIX_FMT_BGRA, box_width, box_height, AV_PIX_FMT_BGRA,
                                      SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(box_width) * box_height * 4);
  const std::uint8_t* src[] = {bgra.data()};
  const int src_stride[] = {width * 4};
  std::uint8_t* dst[] = {out.data()};
  const int dst_stride[] = {box_width * 4};
  sws_scale(scaler, src, src_stride, 0, height, dst, dst_stride);
  sws_freeContext(scaler);
  return out;
}

struct Case {
  const char* file;
  int rotation;           // of the snapshot, clockwise
  double inset_fraction;  // of each edge of the upright picture
  // What the file is described as; for a file FFmpeg opens, what a full
  // probe says is checked too.
  int width, height, described_rotation;
  bool has_alpha;
  const char* codec;
  bool profile = false;  // the baseline picture with an Adobe RGB profile, compared with it
};

TEST_F(StillTest, SmallerDecodesMatchTheFullPictureScaled) {
  const Case cases[] = {
      {"baseline.jpg", 0, 0.0, kWidth, kHeight, 0, false, "mjpeg"},
      {"progressive.jpg", 90, 0.0, kWidth, kHeight, 0, false, "mjpeg"},
      {"full_chroma.jpg", 270, 0.15, kWidth, kHeight, 0, false, "mjpeg"},
      {"cmyk.jpg", 0, 0.0, kWidth, kHeight, 0, false, "mjpeg"},
      {"exif6.jpg", 90, 0.1, kWidth, kHeight, 90, false, "mjpeg"},
      {"exif5.jpg", 270, 0.0, kWidth, kHeight, 270, false, "mjpeg"},
      {"adobe_rgb.jpg", 0, 0.2, kWidth, kHeight, 0, false, "mjpeg", true},
      {"baseline.jpg", 180, 0.2, kWidth, kHeight, 0, false, "mjpeg"},
      {"alpha.png", 0, 0.0, kWidth, kHeight, 0, true, "png"},
      {"alpha16.png", 180, 0.1, kWidth, kHeight, 0, true, "png"},
      {"deep.tiff", 0, 0.0, kWidth, kHeight, 0, false, "tiff"},
      {"plain.tiff", 90, 0.1, kWidth, kHeight, 0, false, "tiff"},
      {"alpha.tiff", 0, 0.0, kWidth, kHeight, 0, true, "tiff"},
      {"alpha_deep.tiff", 180, 0.0, kWidth, kHeight, 0, true, "tiff"},
      {"grey.tiff", 0, 0.0, kWidth, kHeight, 0, false, "tiff"},
      {"grey16.tiff", 0, 0.0, kWidth, kHeight, 0, false, "tiff"},
      {"yuv.tiff", 0, 0.0, kWidth, kHeight, 0, false, "tiff"},
      {"plain.png", 90, 0.1, kWidth, kHeight, 0, false, "png"},
      {"deep.png", 0, 0.0, kWidth, kHeight, 0, false, "png"},
      {"grey.png", 270, 0.0, kWidth, kHeight, 0, false, "png"},
      {"grey16.png", 0, 0.0, kWidth, kHeight, 0, false, "png"},
      {"palette.png", 0, 0.0, kWidth, kHeight, 0, true, "png"},  // FFmpeg's palettes carry alpha
      {"alpha_deep.png", 90, 0.0, kWidth, kHeight, 0, true, "png"},
      {"interlaced.png", 0, 0.0, kWidth, kHeight, 0, false, "png"},
      {"wide_pixels.png", 0, 0.0, kWidth, kHeight, 0, false, "png"},
      {"photo.webp", 0, 0.0, kWidth, kHeight, 0, false, "webp"},
      {"plain.bmp", 90, 0.0, kWidth, kHeight, 0, false, "bmp"},
      // Shown turned, as libheif turns it.
      {"phone.heic", 0, 0.1, kHeight, kWidth, 0, true, "hevc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = media_->dir / c.file;
    vxMediaData data;
    ASSERT_EQ(renderer_->MediaFileOpen(path.string(), &data, {}, 0), vxOK);
    EXPECT_EQ(data.width, c.width);
    EXPECT_EQ(data.height, c.height);
    EXPECT_EQ(data.rotation, c.described_rotation);
    EXPECT_EQ(data.has_alpha_channel, c.has_alpha);
    EXPECT_EQ(data.codec, c.codec);
    EXPECT_EQ(data.content_type, vxContentImage);
    if (std::string_view(c.codec) != "hevc") {
      vxapi::Deadline deadline;
      deadline.start();
      auto probed = vxapi::MediaFile::open(path.string(), &deadline, vxapi::Probe::Decoding);
      ASSERT_TRUE(probed.has_value());
      vxMediaData full;
      (*probed)->describe(full);
      EXPECT_EQ(std::tie(data.width, data.height, data.rotation, data.has_alpha_channel, data.codec,
                         data.content_type, data.supports_hw_decode),
                std::tie(full.width, full.height, full.rotation, full.has_alpha_channel, full.codec,
                         full.content_type, full.supports_hw_decode));
      int ours[2] = {}, theirs[2] = {};
      ASSERT_EQ(renderer_->MediaFilePixelAspect(&ours[0], &ours[1]), vxOK);
      std::tie(theirs[0], theirs[1]) = (*probed)->pixel_aspect();
      EXPECT_EQ(ours[0] * theirs[1], ours[1] * theirs[0]);
    }

    // The upright picture, the insets cut from it, at full size and fitted
    // into a thumbnail's box.
    const bool across = (c.rotation / 90) % 2 != 0;
    const int upright_width = across ? data.height : data.width, upright_height = across ? data.width : data.height;
    const auto inset = [&](int side) { return static_cast<float>(std::round(side * c.inset_fraction)); };
    const vxINSETSf insets{inset(upright_height), inset(upright_height), inset(upright_width), inset(upright_width)};
    const int full_width = upright_width - 2 * static_cast<int>(insets.left);
    const int full_height = upright_height - 2 * static_cast<int>(insets.top);
    const int box_width = 240;
    const int box_height = static_cast<int>(std::lround(240.0 * full_height / full_width));

    const std::vector<std::uint8_t> thumbnail = snapshot(box_width, box_height, c.rotation, insets);
    // A profile is applied to the snapshot, after the scaling: the same
    // snapshot of the picture without it, with the profile applied then.
    const std::string profile = c.profile ? vxtest::adobe_rgb_profile() : std::string();
    renderer_->MediaFileClose(false);
    ASSERT_EQ(renderer_->MediaFileOpen((c.profile ? media_->dir / "baseline.jpg" : path).string(), &data, {}, 0), vxOK);
    std::vector<std::uint8_t> expected =
        c.profile ? snapshot(box_width, box_height, c.rotation, insets)
                  : scaled(snapshot(full_width, full_height, c.rotation, insets), full_width, full_height, box_width,
                           box_height);
    if (c.profile) {
      const auto transform = vxapi::IccToSrgb::from_profile(
          {reinterpret_cast<const std::uint8_t*>(profile.data()), profile.size()});
      ASSERT_TRUE(transform.has_value());
      transform->apply(expected.data(), box_width, box_height, static_cast<std::ptrdiff_t>(box_width) * 4);
    }
    double total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < thumbnail.size(); ++i) {
      if (i % 4 == 3) continue;  // every pixel is opaque
      const int error = std::abs(int{thumbnail[i]} - int{expected[i]});
      total += error;
      worst = std::max(worst, error);
    }
    const double mean = total / (static_cast<double>(thumbnail.size()) * 3 / 4);
    EXPECT_LE(mean, 1.5);
    EXPECT_LE(worst, 24);
    renderer_->MediaFileClose(false);
  }
}

// A PNG or TIFF read row by row holds the pixels FFmpeg decodes, 16-bit
// values rounded to 8 bits; the kinds it leaves to FFmpeg are not read at
// all.
TEST_F(StillTest, RowByRowReadersHoldWhatFfmpegDecodes) {
  struct RowCase {
    const char* file;
    bool read;  // false: left to FFmpeg
  };
  const RowCase cases[] = {
      {"plain.png", true},       {"alpha.png", true},       {"deep.png", true},     {"alpha_deep.png", true},
      {"grey.png", true},        {"wide_pixels.png", true}, {"grey16.png", false},  {"palette.png", false},
      {"interlaced.png", false}, {"deep.tiff", true},       {"plain.tiff", true},   {"alpha.tiff", true},
      {"alpha_deep.tiff", true}, {"grey.tiff", true},       {"grey16.tiff", false}, {"yuv.tiff", false},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = media_->dir / c.file;
    const auto input = vxapi::MediaInput::from_path(path.string());
    const auto picture = path.extension() == ".png" ? vxapi::decode_png(input, std::int64_t{1} << 30)
                                                    : vxapi::decode_tiff(input, std::int64_t{1} << 30);
    ASSERT_EQ(picture.has_value(), c.read);
    if (!c.read) continue;
    vxapi::Deadline deadline;
    deadline.start();
    auto probed = vxapi::MediaFile::open(path.string(), &deadline, vxapi::Probe::Decoding);
    ASSERT_TRUE(probed.has_value());
    auto decoded = (*probed)->frame_at(-1.0);
    ASSERT_TRUE(decoded.has_value());
    const AVFrame& theirs = **decoded;
    const AVFrame& ours = *picture->frame;
    EXPECT_EQ(picture->stored_format, theirs.format);
    ASSERT_EQ(std::tie(ours.width, ours.height), std::tie(theirs.width, theirs.height));
    // No stated shape and square pixels are alike.
    const auto square = [](AVRational shape) { return shape.num == 0 || shape.num == shape.den; };
    EXPECT_TRUE(av_cmp_q(picture->sample_aspect_ratio, theirs.sample_aspect_ratio) == 0 ||
                (square(picture->sample_aspect_ratio) && square(theirs.sample_aspect_ratio)));
    const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(theirs.format));
    const bool wide = format->comp[0].depth == 16, big = (format->flags & AV_PIX_FMT_FLAG_BE) != 0;
    const std::size_t values = static_cast<std::size_t>(ours.width) * format->nb_components;
    std::size_t differing = 0;
    for (int y = 0; y < ours.height; ++y) {
      const std::uint8_t* mine = ours.data[0] + static_cast<std::ptrdiff_t>(y) * ours.linesize[0];
      const std::uint8_t* row = theirs.data[0] + static_cast<std::ptrdiff_t>(y) * theirs.linesize[0];
      for (std::size_t i = 0; i < values; ++i) {
        std::uint8_t expected = row[i];
        if (wide) {
          const std::uint32_t high = row[2 * i + (big ? 0 : 1)], low = row[2 * i + (big ? 1 : 0)];
          expected = vxapi::to_8_bits((high << 8) | low);
        }
        differing += mine[i] != expected ? 1 : 0;
      }
    }
    EXPECT_EQ(differing, 0U);
  }
  // A file cut short, or another kind of file, is left to FFmpeg, and so is
  // a picture of more pixels than allowed.
  const auto input = [&](const char* name) { return vxapi::MediaInput::from_path((media_->dir / name).string()); };
  for (const char* name : {"plain.png", "plain.tiff"}) {
    SCOPED_TRACE(name);
    const std::string whole = read_file(media_->dir / name);
    ASSERT_TRUE(write_file(media_->dir / "cut", whole.substr(0, whole.size() / 2)));
    EXPECT_FALSE(vxapi::decode_png(input("cut"), 1 << 30));
    EXPECT_FALSE(vxapi::decode_tiff(input("cut"), 1 << 30));
  }
  EXPECT_FALSE(vxapi::decode_png(input("baseline.jpg"), 1 << 30));
  EXPECT_FALSE(vxapi::decode_tiff(input("baseline.jpg"), 1 << 30));
  EXPECT_FALSE(vxapi::decode_png(input("plain.png"), std::int64_t{kWidth} * kHeight - 1));
  EXPECT_FALSE(vxapi::decode_tiff(input("plain.tiff"), std::int64_t{kWidth} * kHeight - 1));

  // A picture kept smaller for one snapshot is read again for a later one
  // that needs all of it.
  for (const char* name : {"plain.png", "deep.tiff"}) {
    SCOPED_TRACE(name);
    vxMediaData data;
    ASSERT_EQ(renderer_->MediaFileOpen((media_->dir / name).string(), &data, {}, 0), vxOK);
    const std::vector<std::uint8_t> whole = snapshot(kWidth, kHeight, 0, vxINSETSf{});
    snapshot(kWidth / 8, kHeight / 8, 0, vxINSETSf{});
    EXPECT_EQ(snapshot(kWidth, kHeight, 0, vxINSETSf{}), whole);
    renderer_->MediaFileClose(false);
  }
}

}  // namespace
