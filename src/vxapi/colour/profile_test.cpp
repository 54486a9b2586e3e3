// Pictures with an embedded ICC profile come out in sRGB: a colour chart is
// written as PNG, JPEG, WebP and TIFF with Adobe RGB and Display P3 profiles
// made here with LittleCMS, and each snapshot must show the chart's colours
// as LittleCMS converts them to sRGB.

#include <lcms2.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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
using Bytes = std::string;

// Each patch is sampled at its centre by the test, 8 pixels in from its corner.
constexpr int kSide = 64;  // four patches of 16 across and down
// Patch p sits in column p % 4 and row p / 4, counted in 16-pixel patches.
constexpr std::array<std::array<int, 3>, 16> kChart = {{
    {255, 255, 255}, {191, 191, 191}, {191, 191, 0}, {0, 191, 191},
    {0, 191, 0}, {191, 0, 191}, {191, 0, 0}, {0, 0, 191},
    {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {224, 172, 140},
    {141, 85, 36}, {128, 128, 128}, {64, 64, 64}, {16, 16, 16},
}};

// The chart's colours as LittleCMS converts them from `profile` to sRGB.
std::array<std::array<int, 3>, 16> in_srgb(const Bytes& profile) {
  cmsHPROFILE source = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  // Same intent as IccToSrgb, so the expected colours come from the conversion the engine is meant
  // to apply.
  cmsHTRANSFORM transform = cmsCreateTransform(source, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  std::array<std::array<int, 3>, 16> out{};
  for (std::size_t i = 0; i < kChart.size(); ++i) {
    std::uint8_t in[3], converted[3];
    for (std::size_t k = 0; k < 3; ++k) in[k] = static_cast<std::uint8_t>(kChart[i][k]);
    cmsDoTransform(transform, in, converted, 1);
    for (std::size_t k = 0; k < 3; ++k) out[i][k] = converted[k];
  }
  cmsDeleteTransform(transform);
  cmsCloseProfile(srgb);
  cmsCloseProfile(source);
  return out;
}

Bytes chart_rgb() {
  Bytes rgb;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // Patch index for pixel (40, 20) is 20 / 16 * 4 + 40 / 16 = 4 + 2 = 6, giving {191, 0, 0}.
      for (int value : kChart[static_cast<std::size_t>(y / 16 * 4 + x / 16)]) rgb.push_back(static_cast<char>(value));
    }
  }
  return rgb;
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  // False when opening or writing the file failed.
  return static_cast<bool>(out);
}

// Writes the low `bytes` bytes of value, most significant first: 0x1234 with 2 gives 0x12, 0x34.
Bytes big_endian(std::uint32_t value, int bytes) {
  Bytes out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// Least significant byte first; 63 with 3 gives 0x3F, 0, 0.
Bytes little_endian(std::uint32_t value, int bytes) {
  Bytes out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// A PNG with an iCCP chunk right after its header chunk.
Bytes with_iccp(const Bytes& png, const Bytes& profile) {
  // compressBound is only an upper limit; compress writes the real length back into size, which
  // then trims packed.
  uLongf size = compressBound(static_cast<uLong>(profile.size()));
  Bytes packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(profile.data()),
           static_cast<uLong>(profile.size()));
  packed.resize(size);
  // Profile name "chart", its null terminator, then a zero compression-method byte before the zlib
  // data.
  const Bytes body = Bytes("iCCP") + Bytes("chart\0\0", 7) + packed;
  // The CRC covers the chunk type and data, which is why the type starts the body.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  // The length field counts only the data, so the four type bytes are subtracted.
  const Bytes chunk = big_endian(static_cast<std::uint32_t>(body.size() - 4), 4) + body +
                      big_endian(static_cast<std::uint32_t>(crc), 4);
  // IHDR is 4 length + 4 type + 13 data + 4 CRC = 25 bytes, so the new chunk lands directly after
  // it.
  constexpr std::size_t kAfterHeader = 8 + 25;  // signature, IHDR
  return png.substr(0, kAfterHeader) + chunk + png.substr(kAfterHeader);
}

// A WebP of one VP8L image, extended with a VP8X header and an ICCP chunk.
Bytes with_iccp_chunk(const Bytes& webp, const Bytes& profile) {
  const Bytes image = webp.substr(12);  // after RIFF, size, WEBP
  Bytes padded = profile;
  // RIFF chunks are padded to an even size, while the size field keeps the unpadded length.
  if (padded.size() % 2 != 0) padded.push_back('\0');
  // Ten bytes of VP8X data: four flag bytes, then canvas width and height each stored minus one in
  // 24 bits.
  const Bytes vp8x = Bytes("VP8X") + little_endian(10, 4) + Bytes("\x20\0\0\0", 4) + little_endian(kSide - 1, 3) +
                     little_endian(kSide - 1, 3);
  const Bytes iccp = Bytes("ICCP") + little_endian(static_cast<std::uint32_t>(profile.size()), 4) + padded;
  const Bytes body = Bytes("WEBP") + vp8x + iccp + image;
  // The RIFF size counts everything from "WEBP" on.
  return Bytes("RIFF") + little_endian(static_cast<std::uint32_t>(body.size()), 4) + body;
}

// An uncompressed RGB TIFF of the chart carrying the profile.
Bytes tiff_with_profile(const Bytes& rgb, const Bytes& profile) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  constexpr std::uint32_t kEntries = 11;
  // Header 8 bytes, entry count 2, 11 entries of 12 bytes and the 4-byte next-directory offset put
  // the extra data at 8 + 2 + 132 + 4 = 146.
  const std::uint32_t bits_at = 8 + 2 + kEntries * 12 + 4;
  // Three 16-bit values (6 bytes) sit at bits_at, so the profile starts at 152 and the pixels
  // follow it.
  const std::uint32_t profile_at = bits_at + 6;
  const std::uint32_t pixels_at = profile_at + static_cast<std::uint32_t>(profile.size());
  const Entry entries[kEntries] = {
      {256, 3, 1, kSide}, {257, 3, 1, kSide}, {258, 3, 3, bits_at}, {259, 3, 1, 1}, {262, 3, 1, 2},
      {273, 4, 1, pixels_at}, {277, 3, 1, 3}, {278, 3, 1, kSide},
      {279, 4, 1, static_cast<std::uint32_t>(rgb.size())}, {284, 3, 1, 1},
      {34675, 7, static_cast<std::uint32_t>(profile.size()), profile_at},
  };
  // Little-endian header pointing at a directory that starts at offset 8, then the entry count.
  Bytes out = Bytes("II*\0", 4) + little_endian(8, 4) + little_endian(kEntries, 2);
  for (const Entry& e : entries) {
    // A single 16-bit value is stored left-aligned in the 4-byte value field and padded with two
    // zero bytes; anything else is written as 4 bytes.
    out += little_endian(e.tag, 2) + little_endian(e.type, 2) + little_endian(e.count, 4) +
           little_endian(e.value, e.type == 3 && e.count == 1 ? 2 : 4) + (e.type == 3 && e.count == 1 ? Bytes(2, '\0') : "");
  }
  // Zero next-directory offset, then the three 8s that the third entry points to at bits_at.
  out += little_endian(0, 4) + little_endian(8, 2) + little_endian(8, 2) + little_endian(8, 2);
  // Order must match profile_at and pixels_at above.
  return out + profile + rgb;
}

struct Picture {
  std::string name;
  fs::path file;
  std::array<std::array<int, 3>, 16> expected;
};

// ready is initialised after dir and pictures because members initialise in declaration order, so
// make() finds the directory already created.
struct Media {
  vxtest::TempDir dir;
  std::vector<Picture> pictures;
  bool ready = make();

  bool make() {
    const fs::path raw = dir / "chart.rgb", png = dir / "chart.png", jpeg = dir / "chart.jpg",
                   webp = dir / "chart.webp";
    const Bytes rgb = chart_rgb();
    if (!write_file(raw, rgb)) return false;
    const std::vector<std::string> input{"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", fmt::format("{0}x{0}", kSide),
                                         "-i", raw.string()};
    std::vector<std::string> args = input;
    // One ffmpeg run writes the raw chart as PNG, as full-range 4:4:4 JPEG at top quality and as
    // lossless WebP; these become the bases that get a profile added.
    args.insert(args.end(), {png.string(), "-q:v", "1", "-pix_fmt", "yuvj444p", jpeg.string(), "-c:v", "libwebp",
                             "-lossless", "1", webp.string()});
    if (!vxtest::ffmpeg(args)) return false;
    for (const auto& [profile_name, profile] : {std::pair{"Adobe RGB", vxtest::adobe_rgb_profile()}, {"Display P3", vxtest::display_p3_profile()}}) {
      if (profile.empty()) return false;
      const auto expected = in_srgb(profile);
      // Only two profiles are used, so the first letter is enough to pick the file stem.
      const std::string stem = profile_name[0] == 'A' ? "adobe" : "p3";
      // The picture is listed before its file is written; a failed write makes make() return
      // false.
      const auto add = [&](const char* kind, const fs::path& file, const Bytes& bytes) {
        pictures.push_back({fmt::format("{} {}", kind, profile_name), file, expected});
        return write_file(file, bytes);
      };
      if (!add("PNG", dir / (stem + ".png"), with_iccp(read_file(png), profile)) ||
          !add("JPEG", dir / (stem + ".jpg"), vxtest::with_icc_segment(read_file(jpeg), profile)) ||
          !add("WebP", dir / (stem + ".webp"), with_iccp_chunk(read_file(webp), profile)) ||
          !add("TIFF", dir / (stem + ".tif"), tiff_with_profile(rgb, profile))) {
        return false;
      }
    }
    return true;
  }
};

class ProfileTest : public vxtest::MediaTest<Media> {};

TEST_F(ProfileTest, EmbeddedProfilesAreShownInSrgb) {
  vxRenderCreateOptions options;
  options.resource_path = media_->dir.path().c_str();
  vxThumbnailRenderer renderer(options);
  ASSERT_EQ(renderer.Status(), vxOK);
  for (const Picture& picture : media_->pictures) {
    SCOPED_TRACE(picture.name);
    vxMediaData data;
    ASSERT_EQ(renderer.MediaFileOpen(picture.file, &data, {}, 0), vxOK);
    EXPECT_EQ(data.content_type, vxContentImage);
    // Four bytes per pixel for the BGRA snapshot at the chart's own size.
    std::vector<std::uint8_t> pixels(kSide * kSide * 4);
    ASSERT_EQ(renderer.MediaFileSnapshot(0.0, pixels.data(), kSide, kSide, nullptr, vxFlipNone, 0, vxAlphaStraight),
              vxOK);
    double total = 0, worst = 0;
    for (std::size_t p = 0; p < 16; ++p) {
      // Patch p = 6 is sampled at x = 2 * 16 + 8 = 40, y = 1 * 16 + 8 = 24.
      const auto colour = vxtest::colour_at(pixels, kSide, p % 4 * 16 + 8, p / 4 * 16 + 8);
      for (std::size_t k = 0; k < 3; ++k) {
        const double error = std::abs(colour[k] - picture.expected[p][k]);
        total += error;
        worst = std::max(worst, error);
      }
    }
    // Prints a table row per picture; 48 is 16 patches times 3 channels.
    std::printf("| %s | %.1f | %.1f |\n", picture.name.c_str(), total / 48, worst);
    // Mean error must stay within one code and no single channel may be off by more than three.
    EXPECT_LE(total / 48, 1.0);
    EXPECT_LE(worst, 3.0);
  }
}

}  // namespace
