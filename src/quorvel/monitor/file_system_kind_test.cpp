/*
 * Checks mount lookup against a fixed mountinfo text, and the mapping of mount types and statfs
 * numbers to kinds, then classifies a real temporary folder. The table holds overlapping, stacked
 * and escaped mount points, so the cases exercise the later-mount rule, matching by whole
 * components, normalisation and octal unescaping.
 */
#include "quorvel/monitor/file_system_kind.h"

#include <gtest/gtest.h>

#include "quorvel/monitor/test_support.h"

namespace quorvel::monitor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTable =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:40 / /mnt/nas rw,relatime shared:5 - nfs4 nas:/shows rw,vers=4.2\n"
    "31 30 0:41 / /mnt/nas/deep rw - fuse.sshfs me@host:/x rw\n"
    "32 22 0:42 / /media/me/USB\\040Drive rw - vfat /dev/sdb1 rw\n"
    "33 22 0:43 / /mnt/nasty rw - tmpfs tmpfs rw\n"
    "34 22 0:44 / /mnt/nas rw - cifs //srv/shows rw\n";

TEST(FileSystemKindTest, TheMountOfAPathComesFromTheTableAlone) {
  struct Case {
    const char* path;
    const char* point;  // nullptr: none
    const char* type;
  };
  // "/mnt/nas/../x" normalises to "/x", which only "/" holds. The relative path yields no mount at
  // all.
  const Case cases[] = {
      {"/home/me/show", "/", "ext4"},
      {"/mnt/nas/show/Media", "/mnt/nas", "cifs"},  // mounted later over the NFS share
      {"/mnt/nas", "/mnt/nas", "cifs"},
      {"/mnt/nas/deep/a", "/mnt/nas/deep", "fuse.sshfs"},
      {"/mnt/nasty/a", "/mnt/nasty", "tmpfs"},  // a longer name is not below /mnt/nas
      {"/media/me/USB Drive/show", "/media/me/USB Drive", "vfat"},
      {"/mnt/nas/../x", "/", "ext4"},
      {"relative/show", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto mount = mount_of(c.path, kTable);
    // A null point means the case expects no mount, so its type is not checked.
    if (!c.point) {
      EXPECT_FALSE(mount);
      continue;
    }
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->mount_point, fs::path(c.point));
    EXPECT_EQ(mount->type, c.type);
  }
}

TEST(FileSystemKindTest, SharesAndFuseMountsAreToldFromLocalFileSystems) {
  struct Case {
    std::string_view type;
    FileSystemKind kind;
  };
  const Case types[] = {
      {"ext4", FileSystemKind::Local},         {"vfat", FileSystemKind::Local},
      {"tmpfs", FileSystemKind::Local},        {"nfs", FileSystemKind::Network},
      {"nfs4", FileSystemKind::Network},       {"cifs", FileSystemKind::Network},
      {"smb3", FileSystemKind::Network},       {"9p", FileSystemKind::Network},
      {"ceph", FileSystemKind::Network},       {"glusterfs", FileSystemKind::Network},
      {"afs", FileSystemKind::Network},        {"fuse", FileSystemKind::Fuse},
      {"fuse.sshfs", FileSystemKind::Fuse},    {"fuse.rclone", FileSystemKind::Fuse},
      {"fuse.glusterfs", FileSystemKind::Fuse}, {"fuseblk", FileSystemKind::Fuse},
  };
  for (const Case& c : types) EXPECT_EQ(kind_of_type(c.type), c.kind) << c.type;

  EXPECT_EQ(kind_of_magic(0x6969), FileSystemKind::Network);      // NFS
  EXPECT_EQ(kind_of_magic(0xFF534D42), FileSystemKind::Network);  // CIFS
  EXPECT_EQ(kind_of_magic(0x65735546), FileSystemKind::Fuse);
  // A number missing from the table gives nothing, leaving classify to decide by the mount's type.
  EXPECT_EQ(kind_of_magic(0xEF53), std::nullopt);  // ext4: not known here, the table decides

  testutil::TempDir dir;
  // This relies on the temporary folder lying on a local file system, so neither statfs nor the
  // mount type marks it as polled.
  EXPECT_FALSE(is_polled(classify(dir.path()).kind)) << "the test folder is local";
}

}  // namespace
}  // namespace quorvel::monitor
