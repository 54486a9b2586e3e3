/*
 * Tests canonicalize on a temporary tree holding a folder whose name has a space, a symbolic link
 * to that folder and a file. Every spelling of the folder must resolve to one path and one
 * path_hash. Missing paths, the empty path and paths with a NUL must fail with the expected kind
 * and text.
 */
#include "helper-common/canonical_path.h"

#include <stdlib.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "helper-common/path_hash.h"

namespace helper_common {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class CanonicalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed in.
    std::string pattern = (fs::temp_directory_path() / "zq-canon-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary folder may itself sit behind a link (/tmp on some systems).
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "Shows" / "Easter 2024");
    // The link points at the folder, so root/link/.. resolves to root/Shows, and "link/../Easter
    // 2024" reaches the folder again.
    fs::create_symlink(root_ / "Shows" / "Easter 2024", root_ / "link");
    std::ofstream(root_ / "Shows" / "clip.mov") << "x";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing in TearDown.
    fs::remove_all(root_, ec);
  }

  fs::path root_;
};

TEST_F(CanonicalizeTest, EverySpellingOfAFolderGivesOnePathAndOneHash) {
  const fs::path show = root_ / "Shows" / "Easter 2024";
  const std::string r = root_.native();
  for (const std::string& spelling : {r + "/Shows/Easter 2024", r + "/Shows/Easter 2024/", r + "/Shows/./Easter 2024",
                                      r + "//Shows//Easter 2024//", r + "/Shows/Easter 2024/../Easter 2024",
                                      r + "/link", r + "/link/", r + "/link/../Easter 2024"}) {
    SCOPED_TRACE(spelling);
    auto canonical = canonicalize(spelling);
    ASSERT_TRUE(canonical) << canonical.error().to_string();
    EXPECT_EQ(canonical->native(), show.native());
    // Equal canonical paths must hash equally, so every spelling maps to one hash.
    EXPECT_EQ(path_hash(*canonical), path_hash(show));
  }
}

TEST_F(CanonicalizeTest, FilesAndTheCurrentFolderResolve) {
  auto file = canonicalize(root_ / "link" / ".." / "clip.mov");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, root_ / "Shows" / "clip.mov");
  // "." is resolved against the process's current folder.
  auto here = canonicalize(".");
  ASSERT_TRUE(here);
  EXPECT_EQ(*here, fs::current_path());
}

TEST_F(CanonicalizeTest, RefusesWhatDoesNotResolve) {
  struct Case {
    const char* name;
    fs::path path;
    IoErrorKind kind;
    std::string text;
  };
  // The empty path reaches realpath and fails as NotFound with the system's text; the NUL cases
  // fail before any system call.
  const Case cases[] = {
      {"missing folder", root_ / "missing", IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {"missing parent", root_ / "missing" / "x", IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {"empty path", fs::path(), IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      // The text before the NUL names an existing folder: it must not be used.
      {"NUL byte", fs::path(root_.native() + "/Shows\0/etc"s), IoErrorKind::InvalidInput,
       "file name contained an unexpected NUL byte"},
      {"NUL byte at the end", fs::path(root_.native() + "\0"s), IoErrorKind::InvalidInput,
       "file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = canonicalize(c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().to_string(), c.text);
  }
  // The s suffix keeps the NUL inside the string; a plain literal would end at it.
  EXPECT_TRUE(holds_nul_byte(fs::path("a\0b"s)));
  EXPECT_FALSE(holds_nul_byte(fs::path("ab")));
}

}  // namespace
}  // namespace helper_common
