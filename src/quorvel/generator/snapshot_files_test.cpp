// The service's side of a snapshot's files: what the child wrote is put in
// place whole, or not at all.
#include "quorvel/generator/snapshot_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "zqlog/test_folder.h"

namespace quorvel::generator {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The marker structure of a JPEG of width x height: a frame header, a
// Huffman table, and `scans` scans whose data holds a stuffed byte and a
// restart marker.
std::string jpeg(std::uint16_t width, std::uint16_t height, int scans = 1) {
  std::string out = "\xff\xd8";
  out += std::string("\xff\xe0\x00\x06JFIF", 8);
  out += std::string("\xff\xc0\x00\x0b\x08", 5);
  out += {static_cast<char>(height >> 8), static_cast<char>(height & 0xff), static_cast<char>(width >> 8),
          static_cast<char>(width & 0xff)};
  out += std::string("\x01\x01\x11\x00", 4);
  for (int scan = 0; scan < scans; ++scan) {
    out += std::string("\xff\xc4\x00\x04\x00\x00", 6);                   // a (short) Huffman table
    out += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);  // SOS
    out += std::string("\x12\xff\x00\x34\xff\xd0\x56", 7);              // data, a stuffed byte, RST0
  }
  return out + "\xff\xd9";
}

constexpr JpegBox kBox{320, 180};

TEST(SnapshotFilesTest, PutsOnlyOneJpegOfTheAskedBoxInPlace) {
  const std::string whole = jpeg(320, 180);
  struct Case {
    const char* name;
    std::string written;  // what the child writes into the file
    std::uint64_t grown;  // the size the file is then grown to (0: as written)
    bool placed;          // put in place (else the old file stays)
    std::string fault;    // what is wrong, when it is no JPEG of the box
  } const cases[] = {
      {"a whole JPEG", whole, 0, true, ""},
      {"a progressive JPEG of three scans, smaller than the box", jpeg(100, 180, 3), 0, true, ""},
      {"nothing: no snapshot", "", 0, false, ""},
      {"cut off before its end", whole.substr(0, whole.size() - 2), 0, false, "cut off in a scan"},
      {"no JPEG at all", "GIF89a and more", 0, false, "without the start and end of a JPEG"},
      {"two bytes", "\xff\xd9", 0, false, "without the start and end of a JPEG"},
      {"a page of HTML between a JPEG's start and end", "\xff\xd8<html><script>x()</script></html>\xff\xd9", 0,
       false, "with no marker at byte 2"},
      {"a page of HTML after the end", whole + "<html></html>", 0, false, "with 13 bytes after its end"},
      {"wider than the box", jpeg(321, 180), 0, false, "of 321 x 180 pixels for a box of 320 x 180"},
      {"no frame before the scan", "\xff\xd8" + whole.substr(whole.find("\xff\xc4")), 0, false,
       "with a scan before its frame header"},
      {"no scan", whole.substr(0, whole.find("\xff\xc4")) + "\xff\xd9", 0, false, "that ends before its first scan"},
      {"a JPEG grown to 256 MiB", whole, std::uint64_t{256} << 20, false, "of 268435456 bytes"},
  };
  zqlog::testing::TestFolder folder;
  std::ofstream(folder.path() / "media.mp4") << "media";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = folder.path() / "thumb.jpg";
    std::ofstream(output) << "old";
    auto files = SnapshotFiles::open(folder.path() / "media.mp4", output);
    ASSERT_TRUE(files);
    ASSERT_GE(files->input(), 0);
    ASSERT_EQ(::write(files->output(), c.written.data(), c.written.size()),
              static_cast<ssize_t>(c.written.size()));
    if (c.grown != 0) {
      ASSERT_EQ(::ftruncate(files->output(), static_cast<off_t>(c.grown)), 0);
    }
    auto placed = files->put_in_place(kBox);
    EXPECT_EQ(!placed, !c.fault.empty());
    if (placed) {
      EXPECT_EQ(*placed, c.placed);
    } else {
      EXPECT_EQ(placed.error().kind, ThumbnailFault::Kind::NotJpeg);
      EXPECT_EQ(placed.error().detail, c.fault);
    }
    EXPECT_EQ(read_file(output), c.placed ? c.written : "old");
  }
  // Nothing is left behind beside the thumbnails.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 2U);
}

// The thumbnail is the service's own file: what the child does with the
// descriptor it was given, once the thumbnail is in place, changes nothing.
TEST(SnapshotFilesTest, TheChildsDescriptorReachesNothingOnceItHasAnswered) {
  zqlog::testing::TestFolder folder;
  const fs::path output = folder.path() / "thumb.jpg";
  auto files = SnapshotFiles::open(folder.path() / "media.mp4", output);
  ASSERT_TRUE(files);
  const std::string whole = jpeg(64, 48);
  ASSERT_EQ(::write(files->output(), whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
  const int kept = ::dup(files->output());  // a hostile child's copy
  ASSERT_TRUE(files->put_in_place(kBox).value_or(false));
  const std::string html = "<html></html>";
  EXPECT_EQ(::pwrite(kept, html.data(), html.size(), 0), static_cast<ssize_t>(html.size()));
  EXPECT_EQ(::ftruncate(kept, 0), 0);
  ::close(kept);
  EXPECT_EQ(read_file(output), whole);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 1U);
}

TEST(SnapshotFilesTest, AByteBoundFollowsTheBox) {
  EXPECT_EQ(jpeg_byte_bound({1920, 1080}), kMaxThumbnailBytes);
  EXPECT_EQ(jpeg_byte_bound({0, 0}), kMaxThumbnailBytes);
  EXPECT_LT(jpeg_byte_bound({64, 48}), std::uint64_t{3} << 20);
  EXPECT_GT(jpeg_byte_bound({64, 48}), std::uint64_t{1} << 20);
}

TEST(SnapshotFilesTest, MediaThatIsNoRegularFileIsNotOpened) {
  zqlog::testing::TestFolder folder;
  ASSERT_EQ(::mkfifo((folder.path() / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* input;
    bool opened;
  } const cases[] = {{"pipe", false}, {"missing", false}, {".", false}};
  for (const Case& c : cases) {
    auto files = SnapshotFiles::open(folder.path() / c.input, folder.path() / "thumb.jpg");
    ASSERT_TRUE(files) << c.input;
    EXPECT_EQ(files->input() >= 0, c.opened) << c.input;
  }
  // The thumbnail's folder is missing: the service's own failure.
  auto missing = SnapshotFiles::open(folder.path() / "pipe", folder.path() / "gone" / "thumb.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvel::generator
