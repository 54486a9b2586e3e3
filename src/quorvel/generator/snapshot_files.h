// SnapshotFiles: the two files of one snapshot on the service's side, which
// the confined generator child reaches only through their descriptors.
//
//   auto files = SnapshotFiles::open(media_path, jpeg_path);   // before the exchange
//   if (!files) return ThumbnailFile error;                     // our own environment failed
//   send files->input(), files->output() to the child; exchange...
//   auto placed = files->put_in_place(box);                     // after a good answer
//
// The media file is opened read-only, non-blocking (a named pipe cannot hold
// the open up) and without becoming a controlling terminal; anything but a
// regular file is left unopened (input() is -1), and the child answers it as
// a file it cannot open, as it would by path. The child writes its JPEG into
// a scratch file: an unnamed file in the JPEG's folder (O_TMPFILE), or, where
// the file system has no such files, a temporary file there whose name is
// removed at once. The scratch file is never linked anywhere: whatever the
// child does with its descriptor later reaches nothing a host can see.
//
// put_in_place takes the child's bytes out of the scratch file and makes the
// thumbnail the service's own: nothing at all is no snapshot (an audio file,
// a frame that could not be taken) and leaves the file at the JPEG's path as
// it is; more than a JPEG of the asked box can need (jpeg_byte_bound), or
// bytes that are not one JPEG of that box (jpeg_check.h), are refused;
// otherwise the service writes them to a new file of its own under a
// temporary name beside the JPEG and renames it over the JPEG's path, so that
// a reader never sees half a thumbnail.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "helper-common/io_error.h"
#include "quorvel/generator/jpeg_check.h"

namespace quorvel::generator {

// Why the child's file was not put in place.
struct ThumbnailFault {
  enum class Kind { NotJpeg, File } kind = Kind::File;
  std::string detail;                // NotJpeg: what is wrong
  helper_common::IoError error{};    // File: the failure of the service's own read, write or rename
};

// Whether the file system of the open file `fd` is short of room for a
// thumbnail: less than kMaxThumbnailBytes free for us, or no inode free. False
// when it cannot be asked.
bool short_of_room(int fd);

class SnapshotFiles {
 public:
  // Fails only when the scratch file cannot be created.
  static std::expected<SnapshotFiles, helper_common::IoError> open(const std::filesystem::path& input,
                                                                   const std::filesystem::path& output);
  SnapshotFiles(SnapshotFiles&& other) noexcept;
  SnapshotFiles& operator=(SnapshotFiles&& other) noexcept;
  SnapshotFiles(const SnapshotFiles&) = delete;
  SnapshotFiles& operator=(const SnapshotFiles&) = delete;
  ~SnapshotFiles();

  int input() const noexcept { return input_; }
  // Why the media file was not opened (errno; 0 when it is not a regular file).
  int input_error() const noexcept { return input_error_; }
  int output() const noexcept { return output_; }  // the scratch file

  // True when the child wrote a JPEG of `box` and the service put its copy in
  // place; false when the child wrote nothing.
  std::expected<bool, ThumbnailFault> put_in_place(JpegBox box);

 private:
  SnapshotFiles() = default;
  void reset() noexcept;

  std::filesystem::path target_;
  int input_ = -1;
  int input_error_ = 0;
  int output_ = -1;
};

}  // namespace quorvel::generator
