// SnapshotFiles: the two files of one snapshot on the service's side, which
// the confined generator child reaches only through their descriptors.
//
//   auto files = SnapshotFiles::open(media_path, jpeg_path);   // before the exchange
//   if (!files) return ThumbnailFile error;                     // our own environment failed
//   send files->input(), files->output() to the child; exchange...
//   auto placed = files->put_in_place();                        // after a good answer
//
// The media file is opened read-only, non-blocking (a named pipe cannot hold
// the open up) and without becoming a controlling terminal; anything but a
// regular file is left unopened (input() is -1), and the child answers it as
// a file it cannot open, as it would by path. The thumbnail is created as an
// unnamed file in the JPEG's folder (O_TMPFILE), or, where the file system
// has no such files, as a named temporary file there that is removed again
// unless it is put in place.
//
// put_in_place checks what the child wrote: nothing at all is no snapshot
// (an audio file, a frame that could not be taken) and leaves the file at the
// JPEG's path as it is; otherwise it must look like a whole JPEG (FF D8 at the
// start, FF D9 at the end, at most kMaxThumbnailBytes), and it is linked in
// under a temporary name and renamed over the JPEG's path, so that a reader
// never sees half a thumbnail.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "helper-common/io_error.h"

namespace quorvel::generator {

// The largest thumbnail accepted from the child (its own file-size limit).
inline constexpr std::uint64_t kMaxThumbnailBytes = std::uint64_t{256} << 20;

// Why the child's file was not put in place.
struct ThumbnailFault {
  enum class Kind { NotJpeg, File } kind = Kind::File;
  std::string detail;                // NotJpeg: what is wrong
  helper_common::IoError error{};    // File: the failure of the link or rename
};

class SnapshotFiles {
 public:
  // Fails only when the thumbnail's file cannot be created.
  static std::expected<SnapshotFiles, helper_common::IoError> open(const std::filesystem::path& input,
                                                                   const std::filesystem::path& output);
  SnapshotFiles(SnapshotFiles&& other) noexcept;
  SnapshotFiles& operator=(SnapshotFiles&& other) noexcept;
  SnapshotFiles(const SnapshotFiles&) = delete;
  SnapshotFiles& operator=(const SnapshotFiles&) = delete;
  ~SnapshotFiles();

  int input() const noexcept { return input_; }
  int output() const noexcept { return output_; }

  // True when the child wrote something and it was put in place; false when
  // it wrote nothing.
  std::expected<bool, ThumbnailFault> put_in_place();

 private:
  SnapshotFiles() = default;
  void reset() noexcept;

  std::filesystem::path target_;
  std::filesystem::path named_temporary_;  // empty with O_TMPFILE
  int input_ = -1;
  int output_ = -1;
};

}  // namespace quorvel::generator
