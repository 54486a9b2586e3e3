// Which kind of file system a folder lies on, and on which mount.
//
// Shares (NFS, SMB/CIFS, 9p, Ceph, GlusterFS, AFS and the like) and FUSE
// mounts (sshfs, rclone, cloud sync) may change without inotify seeing it:
// another machine writes there, or the process behind the mount does. Their
// folders are compared with the disk on a short interval instead
// (polling_walk.h). Local file systems and removable drives are Local.
//
// classify() asks statfs for the file system's type first (it may block as
// long as a share hangs: call it off the event loop); a type statfs cannot
// name (an unknown number, or statfs failing) is taken from the mount's type
// in /proc/self/mountinfo. mount_of() reads only the mount table, never the
// folder itself, so it answers at once even when the share hangs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::monitor {

enum class FileSystemKind : unsigned char { Local, Network, Fuse };

// "local", "network" or "fuse".
std::string_view to_string(FileSystemKind kind);

struct MountEntry {
  std::filesystem::path mount_point;
  std::string type;    // as in mountinfo: "ext4", "nfs4", "fuse.sshfs", ...
  std::string source;  // what is mounted: "/dev/sdb1", "nas:/shows", ...
};

// The mount that holds `path` (an absolute path, compared by whole components
// without touching the file system) in a mountinfo text: the last mount whose
// point is `path` or lies above it. Nothing for a relative path or no match.
std::optional<MountEntry> mount_of(const std::filesystem::path& path, std::string_view mountinfo);
// The same in this process's mount table.
std::optional<MountEntry> mount_of(const std::filesystem::path& path);

// This process's mount table, /proc/self/mountinfo (the kernel's: reading it
// never waits on a mounted file system); empty when it cannot be read.
std::string read_mount_table();

// The kind of a statfs f_type; nothing for a number not known here.
std::optional<FileSystemKind> kind_of_magic(unsigned long magic);
// The kind of a mountinfo type ("nfs4", "fuse.rclone", "cifs", ...).
FileSystemKind kind_of_type(std::string_view type);

struct FileSystemInfo {
  FileSystemKind kind = FileSystemKind::Local;
  std::string type;  // the mount's type when known, else empty
};

// The kind of the file system that holds `folder` (statfs, then the mount
// table). Blocks as long as the folder's file system does.
FileSystemInfo classify(const std::filesystem::path& folder);

// Whether folders of this kind are compared by polling.
inline bool is_polled(FileSystemKind kind) { return kind != FileSystemKind::Local; }

}  // namespace quorvel::monitor
