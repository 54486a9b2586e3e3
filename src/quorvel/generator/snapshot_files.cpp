#include "quorvel/generator/snapshot_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "helper-common/fd_io.h"

namespace quorvel::generator {

namespace {

namespace fs = std::filesystem;
using helper_common::IoError;
using Kind = ThumbnailFault::Kind;

// A name in `folder` for a temporary file of ours, short enough to leave
// room under the system's length limit.
fs::path temporary_name(const fs::path& folder) {
  static std::atomic<unsigned> counter{0};
  return folder / fmt::format(".quorvel-{}-{}.tmp", ::getpid(), counter.fetch_add(1));
}

fs::path folder_of(const fs::path& file) {
  fs::path folder = file.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// The media file, when it is a regular file that can be opened.
// Otherwise -1, with errno the error of the open or of its fstat, or 0 for a
// file that is not a regular one.
int open_media(const fs::path& input) {
  const int fd = ::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  const bool stated = ::fstat(fd, &info) == 0;
  if (!stated || !S_ISREG(info.st_mode)) {
    const int error = stated ? 0 : errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A new file of ours in `folder` under a temporary name: its descriptor and name.
std::expected<std::pair<int, fs::path>, IoError> create_temporary(const fs::path& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path name = temporary_name(folder);
    // The mode a file made by open(2) would have: the umask applies.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, std::move(name)};
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

ThumbnailFault file_fault(int error) { return ThumbnailFault{Kind::File, {}, IoError::from_errno(error)}; }

// At most `size` bytes of `fd` from its start (fewer when it is shorter now).
std::expected<std::vector<std::uint8_t>, ThumbnailFault> read_start(int fd, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(file_fault(errno));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// Writes `bytes` to a new file of ours and renames it over `target`.
std::expected<void, ThumbnailFault> write_in_place(const fs::path& target, std::span<const std::uint8_t> bytes) {
  auto created = create_temporary(folder_of(target));
  if (!created) return std::unexpected(ThumbnailFault{Kind::File, {}, std::move(created.error())});
  auto [fd, name] = std::move(*created);
  auto written = helper_common::write_all_fd(fd, bytes);
  if (::close(fd) != 0 && written) {
    written = std::unexpected(IoError::from_errno(errno));
  } else if (written && ::rename(name.c_str(), target.c_str()) != 0) {
    written = std::unexpected(IoError::from_errno(errno));
  }
  if (written) return {};
  ::unlink(name.c_str());
  return std::unexpected(ThumbnailFault{Kind::File, {}, std::move(written.error())});
}

}  // namespace

bool short_of_room(int fd) {
  struct statvfs room {};
  if (::fstatvfs(fd, &room) != 0) return false;
  const std::uint64_t free_bytes = std::uint64_t{room.f_bavail} * room.f_frsize;
  // A file system without inode counts (f_files 0) has no inode shortage.
  return free_bytes < kMaxThumbnailBytes || (room.f_files != 0 && room.f_favail == 0);
}

std::expected<SnapshotFiles, IoError> SnapshotFiles::open(const fs::path& input, const fs::path& output) {
  SnapshotFiles files;
  files.target_ = output;
  const fs::path folder = folder_of(output);
  files.output_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (files.output_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    auto created = create_temporary(folder);
    if (!created) return std::unexpected(std::move(created.error()));
    files.output_ = created->first;
    ::unlink(created->second.c_str());  // the child's scratch file has no name
  }
  if (files.output_ < 0) return std::unexpected(IoError::from_errno(errno));
  files.input_ = open_media(input);
  if (files.input_ < 0) files.input_error_ = errno;
  return files;
}

SnapshotFiles::SnapshotFiles(SnapshotFiles&& other) noexcept
    : target_(std::move(other.target_)),
      input_(std::exchange(other.input_, -1)),
      input_error_(other.input_error_),
      output_(std::exchange(other.output_, -1)) {}

SnapshotFiles& SnapshotFiles::operator=(SnapshotFiles&& other) noexcept {
  if (this != &other) {
    reset();
    target_ = std::move(other.target_);
    input_ = std::exchange(other.input_, -1);
    input_error_ = other.input_error_;
    output_ = std::exchange(other.output_, -1);
  }
  return *this;
}

SnapshotFiles::~SnapshotFiles() { reset(); }

void SnapshotFiles::reset() noexcept {
  for (int* fd : {&input_, &output_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::expected<bool, ThumbnailFault> SnapshotFiles::put_in_place(JpegBox box) {
  struct stat info {};
  if (::fstat(output_, &info) != 0) return std::unexpected(file_fault(errno));
  if (info.st_size <= 0) return false;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > jpeg_byte_bound(box)) {
    return std::unexpected(ThumbnailFault{Kind::NotJpeg, fmt::format("of {} bytes", size), {}});
  }
  // Our copy from here on: what the child does with the scratch file later
  // changes nothing.
  auto bytes = read_start(output_, static_cast<std::size_t>(size));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->empty()) return false;
  if (auto wrong = jpeg_problem(*bytes, box)) return std::unexpected(ThumbnailFault{Kind::NotJpeg, *wrong, {}});
  if (auto placed = write_in_place(target_, *bytes); !placed) return std::unexpected(std::move(placed.error()));
  return true;
}

}  // namespace quorvel::generator
