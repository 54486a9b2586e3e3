/*
 * Reads media files either by path or through a borrowed descriptor, using only pread at explicit
 * offsets, and treats only regular files as readable. A path input opens its file again for each
 * head or read_at call and closes it afterwards. A descriptor input reads fd_ and never closes it.
 * AvioReader adapts a descriptor to FFmpeg's custom I/O callbacks: read advances a private
 * position and seek sets it, so the descriptor's own file offset is never used.
 */
#include "vxapi/source/media_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace vxapi {

namespace {

// FFmpeg's own buffer size for files.
constexpr int kAvioBufferBytes = 32 * 1024;

std::optional<std::uint64_t> regular_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// Reads up to `bytes` from `offset`; fewer only at the end or on an error.
std::size_t pread_full(int fd, std::uint8_t* out, std::size_t bytes, std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < bytes) {
    // Reading at offset + filled continues each partial read where the last one stopped, without
    // touching the descriptor's offset.
    const ssize_t n = ::pread(fd, out + filled, bytes - filled, static_cast<off_t>(offset + filled));
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return filled;
}

// A path opened for reading as media: non-blocking, so that a named pipe
// never blocks the open, and checked to be a regular file.
int open_regular(const std::string& path) {
  // An embedded NUL would make c_str() name a shorter path than the string holds.
  if (path.empty() || path.find('\0') != std::string::npos) return -1;
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A failed open returns -1 unchanged, and a non-regular file is closed before -1 is returned.
  if (fd >= 0 && !regular_size(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// fd -1 marks a path input; is_descriptor tests for fd >= 0.
MediaInput MediaInput::from_path(std::string path) { return MediaInput(std::move(path), -1); }

MediaInput MediaInput::from_descriptor(int fd, std::string name) { return MediaInput(std::move(name), fd); }

std::optional<std::uint64_t> MediaInput::size() const {
  if (is_descriptor()) return regular_size(fd_);
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts as one.
  if (::stat(name_.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::vector<std::uint8_t> MediaInput::head(std::size_t bytes) const {
  const int fd = is_descriptor() ? fd_ : open_regular(name_);
  // A descriptor is checked here, because from_descriptor accepts any descriptor.
  if (fd < 0 || !regular_size(fd)) return {};
  std::vector<std::uint8_t> head(bytes);
  // The vector shrinks to the bytes actually read, so a file shorter than `bytes` gives fewer
  // bytes.
  head.resize(pread_full(fd, head.data(), head.size(), 0));
  if (!is_descriptor()) ::close(fd);
  return head;
}

bool MediaInput::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  const int fd = is_descriptor() ? fd_ : open_regular(name_);
  if (fd < 0) return false;
  // A read that ends early, at end of file or on an error, counts as a failure.
  const bool whole = regular_size(fd) && pread_full(fd, out.data(), out.size(), offset) == out.size();
  if (!is_descriptor()) ::close(fd);
  return whole;
}

std::unique_ptr<AvioReader> AvioReader::open(int fd) {
  const auto size = regular_size(fd);
  if (!size) return nullptr;
  // The reader is owned before the buffer is allocated, so every early return frees it. Its heap
  // address stays fixed, which lets it serve as the opaque pointer for the callbacks.
  std::unique_ptr<AvioReader> reader(new AvioReader(fd, static_cast<std::int64_t>(*size)));
  auto* buffer = static_cast<unsigned char*>(av_malloc(kAvioBufferBytes));
  if (buffer == nullptr) return nullptr;
  // A write flag of 0 and no write callback make the context read-only.
  reader->context_ = avio_alloc_context(buffer, kAvioBufferBytes, 0, reader.get(), &AvioReader::read, nullptr,
                                        &AvioReader::seek);
  if (reader->context_ == nullptr) {
    // A context that failed to allocate never took the buffer, so it is freed here.
    av_free(buffer);
    return nullptr;
  }
  return reader;
}

AvioReader::~AvioReader() {
  if (context_ != nullptr) {
    av_freep(&context_->buffer);  // FFmpeg may have replaced the one we gave
    avio_context_free(&context_);
  }
}

int AvioReader::read(void* opaque, std::uint8_t* buffer, int size) {
  auto* self = static_cast<AvioReader*>(opaque);
  // A request for zero bytes reads nothing and reports 0.
  if (size <= 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(self->fd_, buffer, static_cast<std::size_t>(size), self->position_);
    if (n > 0) {
      self->position_ += n;
      return static_cast<int>(n);
    }
    // End of file is reported to FFmpeg as AVERROR_EOF rather than as 0 bytes.
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t AvioReader::seek(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<AvioReader*>(opaque);
  std::int64_t target = 0;
  // AVSEEK_FORCE is masked off. AVSEEK_SIZE only asks for the size and leaves the position as it
  // is.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return self->size_;
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = self->position_ + offset; break;
    case SEEK_END: target = self->size_ + offset; break;
    default: return AVERROR(EINVAL);
  }
  // A target past the end is accepted, and the next read then reports end of file. SEEK_END with
  // -10 on a 1000-byte file gives 990.
  if (target < 0) return AVERROR(EINVAL);
  self->position_ = target;
  return target;
}

}  // namespace vxapi
