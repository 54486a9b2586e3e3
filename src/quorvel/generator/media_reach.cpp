/*
 * Decides whether a media file that would not open is unreachable (its drive unplugged or its
 * share failing) rather than deleted. Open errors typical of a failing share count at once. For
 * ENOENT or ENOTDIR it climbs from the file's folder to the nearest folder that exists, and counts
 * the file unreachable when that folder lies at most two levels below a mount base. The
 * one-argument form opens the file itself and passes errno on.
 */
#include "quorvel/generator/media_reach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace quorvel::generator {

namespace {

namespace fs = std::filesystem;

bool errors_like_a_share(int error) {
  switch (error) {
    case EIO:
    case ENOTCONN:
    case ESTALE:
    case ENODEV:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case ECONNABORTED: return true;
    default: return false;
  }
}

bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Where drives and shares are mounted: /media, /run/media, /mnt, and up to
// two folders below them (/media/<user>/<label>).
bool where_drives_are_mounted(const fs::path& folder) {
  for (const char* base : {"/media", "/run/media", "/mnt"}) {
    const fs::path relative = folder.lexically_relative(base);
    // An empty result means the paths share no root; a leading ".." means the folder lies outside
    // this base.
    if (relative.empty() || *relative.begin() == "..") continue;
    // "/mnt" itself gives "." and depth 0; "/media/<user>/<label>" gives depth 2, the deepest
    // accepted.
    const auto depth = relative == "." ? 0 : std::distance(relative.begin(), relative.end());
    if (depth <= 2) return true;
  }
  return false;
}

}  // namespace

bool media_out_of_reach(const fs::path& media, int open_error) {
  if (errors_like_a_share(open_error)) return true;
  if (open_error != ENOENT && open_error != ENOTDIR) return false;
  fs::path folder = media.lexically_normal().parent_path();
  // A relative path cannot be placed under a mount base, so it is never counted as unreachable.
  if (!folder.is_absolute() || is_folder(folder)) return false;  // the file alone is gone
  while (folder.has_relative_path() && !is_folder(folder)) folder = folder.parent_path();
  return where_drives_are_mounted(folder);
}

bool media_out_of_reach(const fs::path& media) {
  // O_NONBLOCK keeps the open from blocking on a FIFO.
  const int fd = ::open(media.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return media_out_of_reach(media, errno);
}

}  // namespace quorvel::generator
