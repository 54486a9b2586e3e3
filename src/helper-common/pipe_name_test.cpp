/*
 * Tests how the socket and its folder are named and chosen. Pure table checks cover file names,
 * user names, folders and path lengths. Checks on real folders in a temporary folder cover
 * ensure_private_folder and runtime_folder_usable: symbolic links, permission bits, foreign
 * owners, missing entries and plain files.
 */
#include "helper-common/pipe_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zqlog/test_folder.h"

namespace helper_common {
namespace {

namespace fs = std::filesystem;

TEST(PipeName, FileNameTable) {
  struct Case {
    std::optional<std::string_view> user;
    const char* expected;
  } cases[] = {
      {"Anna Lee", "zq_mm_Anna Lee.sock"},
      {"j.doe", "zq_mm_j.doe.sock"},
      {std::nullopt, "zq_mm_Unknown.sock"},
  };
  // Each case uses the prefix the service passes.
  for (const auto& c : cases) EXPECT_EQ(pipe_file_name("zq_mm", c.user), c.expected);
}

TEST(PipeName, UserNamesThatCannotStandInAFileNameCountAsUnreadable) {
  const struct {
    std::string_view raw;
    std::optional<std::string> usable;
  } cases[] = {
      {"Anna Lee", "Anna Lee"},
      {"J\xc3\xb6rg", "J\xc3\xb6rg"},
      {"", std::nullopt},
      {"a/b", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
      {"bad\xff", std::nullopt},
      {"cut\xc3", std::nullopt},
  };
  for (const auto& c : cases) {
    // The second check ties both together: any refused name ends up as "Unknown" in the file name.
    EXPECT_EQ(usable_user_name(c.raw), c.usable) << c.raw;
    EXPECT_EQ(pipe_file_name("zq_mm", usable_user_name(c.raw)),
              "zq_mm_" + c.usable.value_or("Unknown") + ".sock");
  }
}

TEST(PipeName, FolderFromRuntimeDirOrPrivateFallback) {
  EXPECT_EQ(socket_folder("/run/user/1000", 1000), fs::path("/run/user/1000"));
  EXPECT_EQ(socket_folder(std::nullopt, 1000), fs::path("/tmp/zq_mm-1000"));
  // An empty and a relative runtime value both give the fallback for the uid passed.
  EXPECT_EQ(socket_folder("", 42), fs::path("/tmp/zq_mm-42"));
  EXPECT_EQ(socket_folder("relative/dir", 42), fs::path("/tmp/zq_mm-42"));
}

TEST(PipeName, PathTooLongOrWithBadCharactersIsAnError) {
  EXPECT_EQ(socket_path("/run/user/1", "zq_mm_a.sock").value(), fs::path("/run/user/1/zq_mm_a.sock"));
  const std::string long_folder = "/" + std::string(100, 'x');
  // The folder alone is 101 bytes; with "/" and the 18-byte name the path is 120 bytes, past the
  // 107 that fit.
  auto too_long = socket_path(long_folder, "zq_mm_someone.sock");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, IoErrorKind::InvalidInput);
  // 107 bytes still fit the 108-byte address with its terminator.
  const std::string fits = "/" + std::string(106 - 5, 'y');
  EXPECT_TRUE(socket_path(fits, "a.so").has_value());
  EXPECT_FALSE(socket_path(fits, "ab.so").has_value());
  EXPECT_FALSE(socket_path("/run", std::string_view("a\0b", 3)).has_value());
  // Refused for its "/", not for the ".." component; socket_path rejects any separator in the
  // name.
  EXPECT_FALSE(socket_path("/run", "../evil.sock").has_value());
}

class PrivateFolder : public ::testing::Test {
 protected:
  zqlog::testing::TestFolder temp_;
  // root_ binds to temp_'s path; it is declared after temp_, so temp_ is constructed first.
  const fs::path& root_ = temp_.path();
};

TEST_F(PrivateFolder, CreatesAndAcceptsOwnPrivateFolder) {
  const fs::path folder = root_ / "zq_mm-test";
  // The folder does not exist yet, so this call creates it; the second call at the end accepts the
  // existing folder.
  ASSERT_TRUE(ensure_private_folder(folder, ::geteuid()).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  // Checks the mode the folder really has, not only that the call succeeded.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensure_private_folder(folder, ::geteuid()).has_value());
}

TEST_F(PrivateFolder, RefusesSymlinkOpenFolderAndForeignOwner) {
  const fs::path target = root_ / "target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0700);
  const fs::path link = root_ / "link";
  fs::create_directory_symlink(target, link);
  // The link points at a private folder, but lstat sees the link itself, so the error is
  // PermissionDenied.
  EXPECT_EQ(ensure_private_folder(link, ::geteuid()).error().kind, IoErrorKind::PermissionDenied);

  const fs::path open = root_ / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  EXPECT_FALSE(ensure_private_folder(open, ::geteuid()).has_value());

  // The same private folder, checked against another uid, fails the owner test.
  EXPECT_FALSE(ensure_private_folder(target, ::geteuid() + 1).has_value());

  const fs::path file = root_ / "file";
  { FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  // mkdir fails with EEXIST on the file, and lstat then finds no directory.
  EXPECT_FALSE(ensure_private_folder(file, ::geteuid()).has_value());
}

// A runtime folder is used only when it is ours and nobody else may write to
// it; otherwise the socket goes to the private fallback folder.
TEST_F(PrivateFolder, RuntimeFolderMustBeOursAndClosedToWriters) {
  const uid_t uid = ::geteuid();
  const auto make = [&](const char* name, mode_t mode) {
    const fs::path folder = root_ / name;
    fs::create_directory(folder);
    ::chmod(folder.c_str(), mode);
    return folder;
  };
  const fs::path file = root_ / "file";
  { FILE* f = std::fopen(file.c_str(), "we"); std::fclose(f); }
  fs::create_directory_symlink(make("real", 0700), root_ / "link");
  // The 0755 folder and the link are usable because only group and other write bits count and stat
  // follows links. The sticky bit does not make a world-writable folder usable.
  const struct {
    fs::path folder;
    uid_t owner;
    bool usable;
  } cases[] = {
      {make("private", 0700), uid, true},
      {make("readable", 0755), uid, true},
      {root_ / "link", uid, true},
      {make("group-writable", 0770), uid, false},
      {make("world-writable", 0777), uid, false},
      {make("sticky", 01777), uid, false},
      {root_ / "private", uid + 1, false},
      {root_ / "missing", uid, false},
      {file, uid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    EXPECT_EQ(runtime_folder_usable(c.folder, c.owner), c.usable);
    // An unusable folder must give the fallback for the case's owner uid, not the folder itself.
    EXPECT_EQ(choose_socket_folder(c.folder.native(), c.owner),
              c.usable ? c.folder : socket_folder(std::nullopt, c.owner));
  }
  // With no runtime value the fallback is returned without any check.
  EXPECT_EQ(choose_socket_folder(std::nullopt, uid), socket_folder(std::nullopt, uid));
}

TEST(PipeName, CurrentUserIsReadable) {
  auto user = current_user_name();
  ASSERT_TRUE(user.has_value());
  // Needs a passwd entry with a usable name for the effective uid on the machine running the test.
  EXPECT_FALSE(user->empty());
}

}  // namespace
}  // namespace helper_common
