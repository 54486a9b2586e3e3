#include "quorvel/generator/snapshot_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace quorvel::generator {

namespace {

namespace fs = std::filesystem;
using helper_common::IoError;

// A name in `folder` for a temporary file of ours, short enough to leave
// room under the system's length limit.
fs::path temporary_name(const fs::path& folder) {
  static std::atomic<unsigned> counter{0};
  return folder / fmt::format(".quorvel-{}-{}.tmp", ::getpid(), counter.fetch_add(1));
}

// The media file, when it is a regular file that can be opened.
int open_media(const fs::path& input) {
  const int fd = ::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool read_at(int fd, std::uint8_t (&bytes)[2], off_t offset) {
  return ::pread(fd, bytes, 2, offset) == 2;
}

// Links the unnamed file open on `fd` into the file system as `name`.
int link_unnamed(int fd, const fs::path& name) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  // Without /proc (which needs privileges the other way).
  return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
}

}  // namespace

std::expected<SnapshotFiles, IoError> SnapshotFiles::open(const fs::path& input, const fs::path& output) {
  SnapshotFiles files;
  files.target_ = output;
  fs::path folder = output.parent_path();
  if (folder.empty()) folder = ".";
  // The mode a file made by open(2) would have: the umask applies.
  files.output_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (files.output_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    for (int attempt = 0; attempt < 100 && files.output_ < 0; ++attempt) {
      files.named_temporary_ = temporary_name(folder);
      files.output_ = ::open(files.named_temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (files.output_ < 0 && errno != EEXIST) break;
    }
    if (files.output_ < 0) files.named_temporary_.clear();
  }
  if (files.output_ < 0) return std::unexpected(IoError::from_errno(errno));
  files.input_ = open_media(input);
  return files;
}

SnapshotFiles::SnapshotFiles(SnapshotFiles&& other) noexcept
    : target_(std::move(other.target_)),
      named_temporary_(std::exchange(other.named_temporary_, {})),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)) {}

SnapshotFiles& SnapshotFiles::operator=(SnapshotFiles&& other) noexcept {
  if (this != &other) {
    reset();
    target_ = std::move(other.target_);
    named_temporary_ = std::exchange(other.named_temporary_, {});
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
  }
  return *this;
}

SnapshotFiles::~SnapshotFiles() { reset(); }

void SnapshotFiles::reset() noexcept {
  if (!named_temporary_.empty()) ::unlink(named_temporary_.c_str());
  named_temporary_.clear();
  for (int* fd : {&input_, &output_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::expected<bool, ThumbnailFault> SnapshotFiles::put_in_place() {
  using Kind = ThumbnailFault::Kind;
  struct stat info {};
  if (::fstat(output_, &info) != 0) return std::unexpected(ThumbnailFault{Kind::File, {}, IoError::from_errno(errno)});
  if (info.st_size == 0) return false;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kMaxThumbnailBytes) {
    return std::unexpected(ThumbnailFault{Kind::NotJpeg, fmt::format("of {} bytes", size), {}});
  }
  std::uint8_t start[2] = {};
  std::uint8_t end[2] = {};
  if (size < 4 || !read_at(output_, start, 0) || !read_at(output_, end, info.st_size - 2) || start[0] != 0xFF ||
      start[1] != 0xD8 || end[0] != 0xFF || end[1] != 0xD9) {
    return std::unexpected(ThumbnailFault{Kind::NotJpeg, "without the start and end of a JPEG", {}});
  }
  fs::path linked = named_temporary_;
  if (linked.empty()) {
    fs::path folder = target_.parent_path();
    if (folder.empty()) folder = ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
      linked = temporary_name(folder);
      if (link_unnamed(output_, linked) == 0) break;
      if (errno != EEXIST) return std::unexpected(ThumbnailFault{Kind::File, {}, IoError::from_errno(errno)});
      linked.clear();
    }
    if (linked.empty()) return std::unexpected(ThumbnailFault{Kind::File, {}, IoError::from_errno(EEXIST)});
  }
  if (::rename(linked.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    ::unlink(linked.c_str());
    named_temporary_.clear();
    return std::unexpected(ThumbnailFault{Kind::File, {}, IoError::from_errno(error)});
  }
  named_temporary_.clear();  // it is the thumbnail now
  return true;
}

}  // namespace quorvel::generator
