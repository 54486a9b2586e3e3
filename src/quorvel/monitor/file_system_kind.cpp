/*
 * Tells whether a folder lies on a local file system, a network share or a FUSE mount, and finds
 * the mount that holds a path. classify first looks up statfs's type number in kMagics. When
 * statfs fails or the number is unknown, it falls back to the type of the mount found in
 * /proc/self/mountinfo, matched against FUSE names and kNetworkTypes. The mountinfo parser splits
 * each line on spaces, finds the "-" separator after the optional fields, and unescapes octal
 * sequences in the mount point and source.
 */
#include "quorvel/monitor/file_system_kind.h"

#include <sys/vfs.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "helper-common/path_components.h"

namespace quorvel::monitor {

namespace {

// The statfs numbers of the file systems that are shares or FUSE mounts
// (linux/magic.h and the file systems' own sources).
struct Magic {
  unsigned long number;
  FileSystemKind kind;
};
// The numbers are all different and searched linearly, so the order of entries does not change any
// result.
constexpr Magic kMagics[] = {
    {0x6969, FileSystemKind::Network},      // NFS
    {0xFF534D42, FileSystemKind::Network},  // CIFS
    {0xFE534D42, FileSystemKind::Network},  // SMB2/SMB3
    {0x517B, FileSystemKind::Network},      // SMB (old)
    {0x01021997, FileSystemKind::Network},  // 9p (v9fs)
    {0x00C36400, FileSystemKind::Network},  // Ceph
    {0x5346414F, FileSystemKind::Network},  // AFS (OpenAFS)
    {0x6B414653, FileSystemKind::Network},  // kAFS
    {0x564C, FileSystemKind::Network},      // NCP
    {0x47504653, FileSystemKind::Network},  // GPFS
    {0x0BD00BD0, FileSystemKind::Network},  // Lustre
    {0x65735546, FileSystemKind::Fuse},     // FUSE (GlusterFS, sshfs, rclone... all of them)
    {0x65735543, FileSystemKind::Fuse},     // fusectl
};

// A type matches either as a whole or by the part before its first dot.
constexpr std::string_view kNetworkTypes[] = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "smb", "9p", "ceph", "glusterfs", "afs", "ncpfs",
    "ncp", "gpfs", "lustre", "beegfs", "ocfs2", "gfs2", "davfs", "coda", "orangefs", "pvfs2", "virtiofs",
};

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The three octal digits must all lie within the field; a shorter tail is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        // Each digit supplies three bits: "\040" gives (0<<6)|(4<<3)|0 = 32, a space, so
        // "USB\040Drive" becomes "USB Drive".
        out.push_back(static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Consecutive spaces yield empty fields, while a trailing space adds no field and an empty line
// gives none.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = line.find(' ', at);
    fields.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return fields;
}

}  // namespace

std::string_view to_string(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::Local: return "local";
    case FileSystemKind::Network: return "network";
    case FileSystemKind::Fuse: return "fuse";
  }
  // Reached only for a value outside the three enumerators.
  return "local";
}

std::optional<MountEntry> mount_of(const std::filesystem::path& path, std::string_view mountinfo) {
  if (!path.is_absolute()) return std::nullopt;
  // lexically_normal resolves ".." textually: "/mnt/nas/../x" becomes "/x" without touching the
  // disk.
  const std::filesystem::path wanted = path.lexically_normal();
  std::optional<MountEntry> found;
  std::size_t at = 0;
  while (at < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', at);
    if (end == std::string_view::npos) end = mountinfo.size();
    const std::string_view line = mountinfo.substr(at, end - at);
    // For the final line without a newline, at lands past the end and the loop stops.
    at = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const std::vector<std::string_view> fields = split(line);
    // The fields up to the mount point plus at least one more are required before looking for the
    // separator.
    if (fields.size() < 7) continue;
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // The type and source must both follow the separator, or the line is skipped.
    if (dash + 2 >= fields.size()) continue;
    std::filesystem::path point(unescape(fields[4]));
    // Later lines are mounted later: one on the same point or deeper wins.
    if (!helper_common::path_under(wanted, point)) continue;
    // Only a shallower point is skipped, so an equal or deeper point replaces the current match.
    // For two mounts on the same point, the later line wins.
    if (found && std::distance(point.begin(), point.end()) <
                     std::distance(found->mount_point.begin(), found->mount_point.end()))
      continue;
    found = MountEntry{std::move(point), std::string(fields[dash + 1]), unescape(fields[dash + 2])};
  }
  return found;
}

// If the file cannot be opened the result is empty, and mount_of then finds no mount.
std::string read_mount_table() {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

std::optional<MountEntry> mount_of(const std::filesystem::path& path) { return mount_of(path, read_mount_table()); }

std::optional<FileSystemKind> kind_of_magic(unsigned long magic) {
  for (const Magic& known : kMagics)
    if (known.number == magic) return known.kind;
  return std::nullopt;
}

FileSystemKind kind_of_type(std::string_view type) {
  // Plain "fuse", "fuseblk" and any "fuse." subtype count as FUSE before the network list is
  // consulted.
  if (type == "fuse" || type == "fuseblk" || type.starts_with("fuse.")) return FileSystemKind::Fuse;
  const std::string_view base = type.substr(0, type.find('.'));
  for (std::string_view network : kNetworkTypes)
    if (type == network || base == network) return FileSystemKind::Network;
  return FileSystemKind::Local;
}

FileSystemInfo classify(const std::filesystem::path& folder) {
  FileSystemInfo info;
  std::optional<MountEntry> mount = mount_of(folder);
  if (mount) info.type = mount->type;
  struct statfs stats {};
  // statfs runs on the folder itself and may block as long as its file system does; if it fails,
  // the mount type decides.
  if (::statfs(folder.c_str(), &stats) == 0) {
    if (auto kind = kind_of_magic(static_cast<unsigned long>(stats.f_type))) {
      info.kind = *kind;
      return info;
    }
  }
  // With no mount found (an unreadable table, say) the folder counts as Local.
  info.kind = mount ? kind_of_type(mount->type) : FileSystemKind::Local;
  return info;
}

}  // namespace quorvel::monitor
