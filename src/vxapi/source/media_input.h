// MediaInput: the bytes of one media file, reached either by its path (the
// engine opens the file itself) or through a descriptor opened by someone
// else (a confined generator, which may open no file at all).
//
//   auto input = vxapi::MediaInput::from_descriptor(fd, "/videos/a.mp4");
//   std::vector<std::uint8_t> head = input.head(32);
//   auto io = vxapi::AvioReader::open(input.descriptor());  // FFmpeg reads through pread()
//
// The name is kept in both cases: it is the format hint (its extension) and
// what the logs show. A descriptor is borrowed, never closed, and read with
// pread() only, so that readers sharing it never move each other's position.
// Only a regular file is media: a path that names anything else (a named pipe,
// a device) reads as empty, and so does such a descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct AVIOContext;

namespace vxapi {

class MediaInput {
 public:
  static MediaInput from_path(std::string path);
  static MediaInput from_descriptor(int fd, std::string name);

  const std::string& name() const noexcept { return name_; }
  bool is_descriptor() const noexcept { return fd_ >= 0; }
  int descriptor() const noexcept { return fd_; }

  // The file's size; nothing when it is no regular file or cannot be examined.
  std::optional<std::uint64_t> size() const;
  // The first `bytes` (fewer when the file is shorter); empty when it cannot be read.
  std::vector<std::uint8_t> head(std::size_t bytes) const;
  // Fills `out` from `offset` on; false when the file ends first or cannot
  // be read.
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  MediaInput(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}

  std::string name_;
  int fd_ = -1;
};

// An FFmpeg I/O context that reads a descriptor with pread() from its own
// position (avio_alloc_context; FFmpeg 5.1 has no protocol for descriptors).
// It owns its buffer; the descriptor stays borrowed.
class AvioReader {
 public:
  // Nothing when `fd` is no regular file or memory is short.
  static std::unique_ptr<AvioReader> open(int fd);
  ~AvioReader();
  AvioReader(const AvioReader&) = delete;
  AvioReader& operator=(const AvioReader&) = delete;

  AVIOContext* context() const noexcept { return context_; }
  int descriptor() const noexcept { return fd_; }

 private:
  AvioReader(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  static int read(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

  int fd_;
  std::int64_t size_;
  std::int64_t position_ = 0;
  AVIOContext* context_ = nullptr;
};

}  // namespace vxapi
