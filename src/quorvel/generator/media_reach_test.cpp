/*
 * Runs a table of paths and open errors through the two-argument form, under a test folder holding
 * show/Media/Assets/here.mov, and then calls the opening form on a file that is there and one that
 * is not.
 */
#include "quorvel/generator/media_reach.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "zqlog/test_folder.h"

namespace quorvel::generator {
namespace {

namespace fs = std::filesystem;

TEST(MediaReachTest, AFolderOutOfReachIsToldFromAFileThatIsGone) {
  zqlog::testing::TestFolder dir;
  fs::create_directories(dir.path() / "show/Media/Assets");
  std::ofstream(dir.path() / "show/Media/Assets/here.mov") << "x";
  struct Case {
    const char* name;
    fs::path media;
    int error;
    bool out_of_reach;
  };
  // Share-like errors count whatever the path. For ENOENT, the deleted sub folder climbs to the
  // existing Assets folder, and the missing tree climbs to the test folder; neither lies below a
  // mount base, so both are the file's own fault. The unplugged drive climbs to /mnt itself, at
  // depth 0.
  const Case cases[] = {
      {"a share that errors", dir.path() / "show/Media/Assets/here.mov", EIO, true},
      {"a share not connected", "/mnt/nas/show/a.mov", ENOTCONN, true},
      {"a stale handle", dir.path() / "x.mov", ESTALE, true},
      {"no such device", dir.path() / "x.mov", ENODEV, true},
      {"a file deleted from a present folder", dir.path() / "show/Media/Assets/gone.mov", ENOENT, false},
      {"a folder deleted from a present show", dir.path() / "show/Media/Assets/sub/gone.mov", ENOENT, false},
      {"a drive unplugged below /mnt", "/mnt/no-such-drive-39/show/a.mov", ENOENT, true},
      {"a folder tree gone elsewhere", dir.path() / "nowhere/deep/a.mov", ENOENT, false},
      {"no permission", dir.path() / "show/Media/Assets/here.mov", EACCES, false},
      {"a relative path", "show/a.mov", ENOENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without /mnt the climb ends at "/", which is no mount base, so the expected true could not
    // hold there.
    if (c.media.string().starts_with("/mnt/") && !fs::is_directory("/mnt")) continue;  // no /mnt here
    EXPECT_EQ(media_out_of_reach(c.media, c.error), c.out_of_reach);
  }
  EXPECT_FALSE(media_out_of_reach(dir.path() / "show/Media/Assets/here.mov")) << "it opens";
  // The opening form gets ENOENT here while Assets still exists, so this is a deleted file.
  EXPECT_FALSE(media_out_of_reach(dir.path() / "show/Media/Assets/gone.mov"));
}

}  // namespace
}  // namespace quorvel::generator
