// Snapshots true to the picture, through the request loop's render step and
// the real engine: every kind of media below is made at test time and must
// come out as a viewer would show it, with the metadata that goes with it.

#include <turbojpeg.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plaxen/jpeg_writer.h"
#include "plaxen/render.h"
#include "vxapi/media_fixture.h"
#include "vxapi/media_test.h"

namespace plaxen {
namespace {

namespace fs = std::filesystem;
using vxtest::Colour, vxtest::kRed, vxtest::kGreen, vxtest::kBlue, vxtest::kWhite, vxtest::kBlack;

// The upright quadrant picture of vxtest::make_quadrant_png.
constexpr std::array<Colour, 4> kUpright{kRed, kGreen, kBlue, kWhite};

// ffmpeg filters that turn the upright picture into what a camera stores
// with each EXIF orientation (index 1 to 8): the inverse of what a viewer
// does to show it.
constexpr const char* kStoredForOrientation[] = {
    "", "null", "hflip", "hflip,vflip", "vflip", "transpose=0", "transpose=2", "transpose=3", "transpose=1",
};

// The JPEG file `in` with an EXIF orientation inserted right after its start marker.
bool add_orientation(const fs::path& in, const fs::path& out, int orientation) {
  std::ifstream input(in, std::ios::binary);
  const std::string jpeg((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  if (jpeg.size() < 4) return false;
  std::ofstream output(out, std::ios::binary);
  output << vxtest::with_exif_orientation(jpeg, orientation);
  return static_cast<bool>(output);
}

// A CMYK JPEG of plain white (no ink: 255 in each channel, in the inverted
// form of Adobe's CMYK JPEGs), which has no alpha whatever the decoder turns
// its fourth channel into.
bool make_cmyk_jpeg(const fs::path& out) {
  constexpr int kSide = 32;
  std::vector<unsigned char> cmyk(kSide * kSide * 4, 255);
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return false;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int status =
      tjCompress2(handle, cmyk.data(), kSide, 0, kSide, TJPF_CMYK, &jpeg, &size, TJSAMP_444, 90, 0);
  bool written = false;
  if (status == 0) {
    std::ofstream output(out, std::ios::binary);
    output.write(reinterpret_cast<const char*>(jpeg), static_cast<std::streamsize>(size));
    written = static_cast<bool>(output);
  }
  tjFree(jpeg);
  tjDestroy(handle);
  return written;
}

// Left half opaque red, right half fully transparent over pure green.
constexpr const char* kHalfTransparent =
    "nullsrc=s=64x48:r=25:d=1,format=rgba,geq=r='if(lt(X,32),255,0)':g='if(lt(X,32),0,255)':b=0:"
    "a='if(lt(X,32),255,0)'";

struct Media {
  vxtest::TempDir dir;
  fs::path black = dir / "black.mp4";
  fs::path upright = dir / "upright.png";
  fs::path mpeg2_wide = dir / "wide.mpg";
  fs::path dv_pal = dir / "pal.dv";
  fs::path transparent_png = dir / "transparent.png";
  fs::path prores_alpha = dir / "alpha.mov";
  fs::path vp9_alpha = dir / "alpha.webm";
  fs::path cmyk = dir / "cmyk.jpg";
  fs::path avif = dir / "still.avif";
  fs::path moving = dir / "moving.mp4";
  fs::path oriented(int orientation) const { return dir / fmt::format("exif{}.jpg", orientation); }
  bool ready = make();

  bool make() {
    const auto lavfi = [](const std::string& source, const fs::path& out, std::vector<std::string> codec) {
      std::vector<std::string> args{"-f", "lavfi", "-i", source};
      args.insert(args.end(), codec.begin(), codec.end());
      args.push_back(out.string());
      return vxtest::ffmpeg(args);
    };
    if (!lavfi("color=black:s=1920x1080:r=25:d=0.2", black, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}) ||
        !vxtest::make_quadrant_png(upright, 64, 48, 255) ||
        !lavfi("testsrc2=s=720x576:r=25:d=0.2", mpeg2_wide, {"-c:v", "mpeg2video", "-aspect", "16:9"}) ||
        !lavfi("testsrc2=s=720x576:r=25:d=0.2", dv_pal, {"-c:v", "dvvideo", "-pix_fmt", "yuv420p", "-aspect", "4:3"}) ||
        !lavfi(kHalfTransparent, transparent_png, {"-frames:v", "1"}) ||
        !lavfi(kHalfTransparent, prores_alpha,
               {"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le"}) ||
        !lavfi(kHalfTransparent, vp9_alpha, {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-auto-alt-ref", "0"}) ||
        !make_cmyk_jpeg(cmyk) ||
        !lavfi("testsrc2=s=64x48:r=1:d=1", avif, {"-frames:v", "1", "-c:v", "libaom-av1", "-still-picture", "1"}) ||
        !lavfi("testsrc2=s=320x240:r=25:d=1", moving, {"-c:v", "libx264", "-bf", "3", "-pix_fmt", "yuv420p"})) {
      return false;
    }
    for (int orientation = 1; orientation <= 8; ++orientation) {
      const fs::path plain = dir / fmt::format("plain{}.jpg", orientation);
      if (!vxtest::ffmpeg({"-i", upright.string(), "-vf", kStoredForOrientation[orientation], "-q:v", "1",
                           plain.string()}) ||
          !add_orientation(plain, oriented(orientation), orientation)) {
        return false;
      }
    }
    return true;
  }
};

class PictureTest : public vxtest::MediaTest<Media> {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto renderer = plaxen::renderer_bridge::new_thumbnail_renderer(media_->dir.path().string());
    ASSERT_TRUE(renderer.has_value());
    renderer_ = std::move(*renderer);
  }

  RenderResult render(const fs::path& input, std::uint32_t width, std::uint32_t height,
                      std::uint8_t alpha = plaxen::renderer_bridge::kAlphaStraight, float position = 0.0F) {
    RenderRequest request;
    request.input = input.string();
    request.width = width;
    request.height = height;
    request.alpha = alpha;
    request.use_default_native_rotation = true;
    request.position = position;
    return render_snapshot(*renderer_, std::move(request), [](std::string_view) {});
  }

  std::unique_ptr<plaxen::renderer_bridge::ThumbnailRenderer> renderer_;
};

bool opaque(const plaxen::renderer_bridge::Snapshot& s) {
  for (std::size_t i = 3; i < s.data.size(); i += 4) {
    if (s.data[i] != 255) return false;
  }
  return true;
}

struct Case {
  std::string what;
  fs::path input;
  std::uint32_t box_width, box_height;
  std::uint8_t alpha;
  // Metadata.
  std::uint32_t width, height;
  std::int32_t rotation;
  std::int32_t content_type;
  bool has_alpha;
  // The snapshot.
  std::uint32_t snapshot_width, snapshot_height;
  std::optional<std::array<Colour, 4>> corners;  // absent: not checked
};

TEST_F(PictureTest, SnapshotsShowThePictureAsAViewerWould) {
  std::vector<Case> cases;
  // Orientations 1 to 8: the stored picture is landscape for 1 to 4 and
  // portrait for 5 to 8; each shows the upright quadrants.
  constexpr std::int32_t kRotation[] = {0, 0, 0, 180, 180, 270, 90, 90, 270};
  for (int o = 1; o <= 8; ++o) {
    const bool portrait = o >= 5;
    cases.push_back({fmt::format("EXIF orientation {}", o), media_->oriented(o), 64, 48, plaxen::renderer_bridge::kAlphaStraight,
                     portrait ? 48U : 64U, portrait ? 64U : 48U, kRotation[o], vxContentImage, false, 64, 48,
                     kUpright});
  }
  for (std::uint8_t alpha : {plaxen::renderer_bridge::kAlphaStraight, plaxen::renderer_bridge::kAlphaPremultiplied, plaxen::renderer_bridge::kAlphaUnknown}) {
    const std::string form = fmt::format(" (alpha form {})", alpha);
    const std::array<Colour, 4> over_black{kRed, kBlack, kRed, kBlack};
    cases.push_back({"transparent PNG" + form, media_->transparent_png, 64, 48, alpha, 64, 48, 0, vxContentImage,
                     true, 64, 48, over_black});
    cases.push_back({"ProRes 4444 with alpha" + form, media_->prores_alpha, 64, 48, alpha, 64, 48, 0,
                     vxContentVideo, true, 64, 48, over_black});
    cases.push_back({"VP9 with alpha" + form, media_->vp9_alpha, 64, 48, alpha, 64, 48, 0, vxContentVideo, true,
                     64, 48, over_black});
  }
  const std::array<Colour, 4> white{kWhite, kWhite, kWhite, kWhite};
  // Pixels with a non-square shape: the answer keeps the stored size, the
  // snapshot has the displayed shape.
  cases.push_back({"MPEG-2 720x576 flagged 16:9", media_->mpeg2_wide, 320, 240, plaxen::renderer_bridge::kAlphaStraight, 720, 576,
                   0, vxContentVideo, false, 320, 180, std::nullopt});
  cases.push_back({"PAL DV flagged 4:3", media_->dv_pal, 320, 240, plaxen::renderer_bridge::kAlphaStraight, 720, 576, 0,
                   vxContentVideo, false, 320, 240, std::nullopt});
  cases.push_back({"still AVIF", media_->avif, 64, 48, plaxen::renderer_bridge::kAlphaStraight, 64, 48, 0, vxContentImage, false,
                   64, 48, std::nullopt});
  cases.push_back({"CMYK JPEG", media_->cmyk, 32, 32, plaxen::renderer_bridge::kAlphaStraight, 32, 32, 0, vxContentImage, false,
                   32, 32, white});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RenderResult result = render(c.input, c.box_width, c.box_height, c.alpha);
    ASSERT_TRUE(result.properties.has_value());
    EXPECT_EQ(result.properties->width, c.width);
    EXPECT_EQ(result.properties->height, c.height);
    EXPECT_EQ(result.properties->rotation, c.rotation);
    EXPECT_EQ(result.properties->content_type, c.content_type);
    EXPECT_EQ(result.properties->has_alpha_channel, c.has_alpha);
    ASSERT_TRUE(result.snapshot.has_value());
    EXPECT_EQ(result.snapshot->width, c.snapshot_width);
    EXPECT_EQ(result.snapshot->height, c.snapshot_height);
    if (c.corners) {
      vxtest::expect_corners(vxtest::corners(result.snapshot->data, result.snapshot->width, result.snapshot->height),
                             *c.corners, c.what, 16);
    }
    EXPECT_TRUE(opaque(*result.snapshot));
  }
}

// The default request (no time) and a request for the first frame's time
// give the same JPEG, to the byte.
TEST_F(PictureTest, FirstFrameWithoutATimeIsTheFirstFrameByItsTime) {
  std::string jpegs[2];
  for (int by_time = 0; by_time < 2; ++by_time) {
    RenderResult result = render(media_->moving, 320, 240, plaxen::renderer_bridge::kAlphaStraight, by_time != 0 ? 0.0F : -1.0F);
    ASSERT_TRUE(result.snapshot.has_value());
    const fs::path out = media_->dir / fmt::format("first{}.jpg", by_time);
    ASSERT_TRUE(encode_jpeg(std::move(*result.snapshot), out.string()).has_value());
    std::ifstream in(out, std::ios::binary);
    jpegs[by_time].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_FALSE(jpegs[0].empty());
  EXPECT_TRUE(jpegs[0] == jpegs[1]);
}

// A black frame fitted into boxes of every width has no light pixel
// anywhere, whatever the row length: thumbnail sizes, and full sizes that
// the scaler splits among its threads.
TEST_F(PictureTest, BlackStaysBlackAtEveryWidth) {
  auto properties = renderer_->MediaFileOpen(media_->black.string(), {}, false);
  ASSERT_TRUE(properties.has_value());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> boxes;
  for (std::uint32_t width = 96; width <= 330; ++width) boxes.emplace_back(width, 240);
  for (std::uint32_t width = 1900; width <= 1910; ++width) boxes.emplace_back(width, 1080);
  for (const auto& [width, height] : boxes) {
    plaxen::renderer_bridge::SnapshotParams params;
    params.width = width;
    params.height = height;
    params.media_width = properties->width;
    params.media_height = properties->height;
    const auto snapshot = renderer_->MediaFileSnapshot(params);
    ASSERT_TRUE(snapshot.has_value()) << width;
    int brightest = 0;
    for (std::size_t i = 0; i + 3 < snapshot->data.size(); i += 4) {
      brightest = std::max({brightest, int{snapshot->data[i]}, int{snapshot->data[i + 1]}, int{snapshot->data[i + 2]}});
    }
    EXPECT_LE(brightest, 8) << "box width " << width << " (snapshot " << snapshot->width << "x" << snapshot->height
                            << ")";
  }
  renderer_->MediaFileClose();
}

}  // namespace
}  // namespace plaxen
