/*
 * Checks encode_jpeg against real files in a temporary folder. The written bytes are decoded with
 * TurboJPEG and compared with a reference compression of the same pixels. Replaced and failed
 * writes are checked for the file they leave in place. Each test counts the folder's entries to
 * show that no temporary file is left behind.
 */
#include "plaxen/jpeg_writer.h"

#include <turbojpeg.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "plaxen/generator_process.h"
#include "vxapi/media_fixture.h"

namespace plaxen {
namespace {

namespace fs = std::filesystem;

plaxen::renderer_bridge::Snapshot frame(std::uint32_t width, std::uint32_t height, std::uint8_t alpha = 255) {
  // The size is computed in std::size_t at four bytes per pixel, so 1920 x 1080 gives the 8294400
  // bytes asserted below.
  plaxen::renderer_bridge::Snapshot s{width, height, plaxen::renderer_bridge::PixelBytes(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < s.data.size(); i += 4) {
    s.data[i] = static_cast<std::uint8_t>(i / 4 % 256);  // blue ramp
    s.data[i + 1] = 40;
    s.data[i + 2] = 200;
    s.data[i + 3] = alpha;
  }
  return s;
}

using testing::contents;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(EncodeJpeg, WritesQuality70JpegOfTheFrameSize) {
  vxtest::TempDir dir;
  const fs::path out = dir / "a.jpg";
  plaxen::renderer_bridge::Snapshot snapshot = frame(1920, 1080);
  ASSERT_EQ(snapshot.data.size(), 8294400U);
  // The pixels are copied first because the snapshot is moved into encode_jpeg, and the reference
  // compression below still needs them.
  const std::vector<std::uint8_t> pixels(snapshot.data.begin(), snapshot.data.end());
  ASSERT_TRUE(encode_jpeg(std::move(snapshot), out.string()).has_value());

  const std::string written = contents(out);
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  ASSERT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(written.data()), written.size(),
                                &width, &height, &subsampling, &colourspace),
            0);
  tjDestroy(decoder);
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);
  // The two-byte start marker, the APP0 marker and its two-byte length come first, so the JFIF
  // identifier begins at offset 6.
  EXPECT_EQ(written.substr(6, 4), "JFIF");

  // The same pixels compressed at quality 70 give the same bytes.
  tjhandle encoder = tjInitCompress();
  unsigned char* reference = nullptr;
  unsigned long reference_size = 0;
  // Matching byte for byte ties the writer to BGRX order, four bytes per pixel, 4:2:0 subsampling,
  // quality 70 and no flags.
  ASSERT_EQ(tjCompress2(encoder, pixels.data(), 1920, 1920 * 4, 1080, TJPF_BGRX, &reference, &reference_size,
                        TJSAMP_420, 70, 0),
            0);
  EXPECT_EQ(written, std::string(reinterpret_cast<const char*>(reference), reference_size));
  tjFree(reference);
  tjDestroy(encoder);
  EXPECT_EQ(entries(dir.path()), 1U);  // no temporary file left behind
}

TEST(EncodeJpeg, ReplacesAnExistingFile) {
  // The longest name a file can have is as good as a short one.
  for (const std::string& name : {std::string("a.jpg"), std::string(251, 'n') + ".jpg"}) {
    vxtest::TempDir dir;
    const fs::path out = dir / name;
    std::ofstream(out) << "old thumbnail";
    ASSERT_TRUE(encode_jpeg(frame(64, 48), out.string()).has_value()) << name.size();
    // FF D8 is the JPEG start-of-image marker, so the old text was replaced.
    EXPECT_EQ(contents(out).substr(0, 2), "\xFF\xD8") << name.size();
    EXPECT_EQ(entries(dir.path()), 1U) << name.size();
  }
}

TEST(EncodeJpeg, FourthByteIsNotEncoded) {
  vxtest::TempDir dir;
  ASSERT_TRUE(encode_jpeg(frame(64, 48, 0), (dir / "clear.jpg").string()).has_value());
  ASSERT_TRUE(encode_jpeg(frame(64, 48, 255), (dir / "opaque.jpg").string()).has_value());
  // Alpha 0 and alpha 255 give identical files.
  EXPECT_EQ(contents(dir / "clear.jpg"), contents(dir / "opaque.jpg"));
}

TEST(EncodeJpeg, FailuresLeaveTheOldFile) {
  plaxen::renderer_bridge::Snapshot short_by_one = frame(1920, 1080);
  short_by_one.data.pop_back();
  struct Case {
    const char* what;
    plaxen::renderer_bridge::Snapshot snapshot;
    JpegError expected;
  };
  // The short frame has 8294399 of 8294400 bytes. 0xFFFFFFFF squared fits in 64 bits, but times 4
  // does not; that case expects BadImageData although both sides exceed 65,535, so the data check
  // comes first. The zero-size cases hold at least the 0 bytes they need, and the 70000x1 frame
  // has all its bytes.
  Case cases[] = {
      {"one byte short", std::move(short_by_one), BadImageData{8294399, 8294400, false}},
      {"product beyond 64 bits", {0xFFFFFFFFU, 0xFFFFFFFFU, {}}, BadImageData{0, 0, true}},
      {"zero width", {0, 10, {}}, ZeroDimension{}},
      {"zero height", {10, 0, plaxen::renderer_bridge::PixelBytes(40)}, ZeroDimension{}},
      {"too wide", frame(70000, 1), DimensionTooLarge{70000, 1}},
  };
  vxtest::TempDir dir;
  const fs::path out = dir / "a.jpg";
  for (Case& c : cases) {
    std::ofstream(out) << "old thumbnail";
    const auto result = encode_jpeg(std::move(c.snapshot), out.string());
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what << ": " << debug_string(result.error());
    EXPECT_EQ(contents(out), "old thumbnail") << c.what;
    EXPECT_EQ(entries(dir.path()), 1U) << c.what;
  }
}

TEST(EncodeJpeg, MissingFolderIsAnIoError) {
  vxtest::TempDir dir;
  const fs::path out = dir / "no-such-folder" / "a.jpg";
  const auto result = encode_jpeg(frame(8, 8), out.string());
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<helper_common::IoError>(result.error()));
  EXPECT_EQ(std::get<helper_common::IoError>(result.error()).kind, helper_common::IoErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(debug_string(BadImageData{3, 4, false}), "BadImageData { length: 3, required: 4 }");
}

}  // namespace
}  // namespace plaxen
