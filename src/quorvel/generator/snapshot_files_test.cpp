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

TEST(SnapshotFilesTest, PutsOnlyAWholeJpegInPlace) {
  const std::string jpeg = "\xff\xd8\xff\xe0 a picture \xff\xd9";
  struct Case {
    const char* name;
    std::string written;   // what the child writes into the file
    bool placed;           // put in place (else the old file stays)
    bool fault;            // not a JPEG
  } const cases[] = {
      {"a whole JPEG", jpeg, true, false},
      {"nothing: no snapshot", "", false, false},
      {"cut off before its end", jpeg.substr(0, 10), false, true},
      {"no JPEG at all", "GIF89a and more", false, true},
      {"two bytes", "\xff\xd9", false, true},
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
    auto placed = files->put_in_place();
    EXPECT_EQ(!placed, c.fault);
    if (placed) {
      EXPECT_EQ(*placed, c.placed);
    } else {
      EXPECT_EQ(placed.error().kind, ThumbnailFault::Kind::NotJpeg);
    }
    EXPECT_EQ(read_file(output), c.placed ? c.written : "old");
  }
  // Nothing is left behind beside the thumbnails.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 2U);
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
