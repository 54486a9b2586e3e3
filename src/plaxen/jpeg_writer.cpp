/*
 * Turns a renderer snapshot of 4-byte BGRX pixels into a JPEG and delivers it either by path or to
 * an open descriptor. compress checks the buffer's size and the frame's sides, then encodes with
 * TurboJPEG at 4:2:0 and kJpegQuality. encode_jpeg writes the bytes to a temporary file beside the
 * target and renames it over the target, so a failed write leaves the old file untouched.
 * encode_jpeg_to writes straight to the caller's descriptor. Failures come back as JpegError
 * alternatives, which debug_string renders for logs.
 */
#include "plaxen/jpeg_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <turbojpeg.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "helper-common/fd_io.h"

namespace plaxen {

namespace {

using helper_common::IoError;

// JPEG stores each side in 16 bits, so no side can exceed this.
constexpr std::uint32_t kMaxJpegSide = 65535;

struct CompressorDeleter {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
struct JpegBufferDeleter {
  void operator()(unsigned char* buffer) const noexcept { tjFree(buffer); }
};

// Reads errno when called, so it must follow the failing call before anything else can change
// errno.
std::unexpected<JpegError> os_error() { return std::unexpected(JpegError{IoError::from_errno(errno)}); }

// A new, empty file beside `path` with a short name of its own (so that a
// file name near the system's length limit still leaves room for it); the
// umask applies to its mode as to any new file.
int create_temporary(const std::string& path, std::string& temporary) {
  // Shared by all callers. Together with the process id, it gives each call a distinct name, e.g.
  // "/a/out.jpg" gives "/a/.plaxen-1234-0.tmp".
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // Only a name collision (EEXIST) is retried. Any other failure returns -1 at once with errno
  // set. After 100 collisions, -1 comes back with errno still EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = fmt::format("{}.plaxen-{}-{}.tmp", folder, ::getpid(), counter.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes `bytes` to a new temporary file beside `path` and renames it over `path`.
std::expected<void, JpegError> replace_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::string temporary;
  const int fd = create_temporary(path, temporary);
  if (fd < 0) return os_error();
  std::expected<void, IoError> written = helper_common::write_all_fd(fd, bytes);
  // A close failure is reported only when the write succeeded, so the first error is the one kept.
  if (::close(fd) != 0 && written) written = std::unexpected(IoError::from_errno(errno));
  if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return {};
  // errno is captured here, before unlink can overwrite it. On every failure path, the temporary
  // file is then removed.
  if (written) written = std::unexpected(IoError::from_errno(errno));
  ::unlink(temporary.c_str());
  return std::unexpected(JpegError{std::move(written.error())});
}

}  // namespace

std::string debug_string(const JpegError& error) {
  struct {
    std::string operator()(const BadImageData& e) const {
      return e.overflow ? fmt::format("BadImageData {{ length: {}, required: overflow }}", e.length)
                        : fmt::format("BadImageData {{ length: {}, required: {} }}", e.length, e.required);
    }
    std::string operator()(const ZeroDimension&) const { return "ZeroDimension"; }
    std::string operator()(const DimensionTooLarge& e) const {
      return fmt::format("DimensionTooLarge {{ width: {}, height: {} }}", e.width, e.height);
    }
    std::string operator()(const EncoderFailure& e) const { return fmt::format("Encoder({:?})", e.message); }
    std::string operator()(const IoError& e) const { return fmt::format("Io({})", e.debug_string()); }
  } visitor;
  return std::visit(visitor, error);
}

namespace {

using EncodedJpeg = std::unique_ptr<unsigned char, JpegBufferDeleter>;

// The snapshot as JPEG bytes, and their number.
std::expected<std::pair<EncodedJpeg, std::size_t>, JpegError> compress(plaxen::renderer_bridge::Snapshot&& snapshot) {
  const plaxen::renderer_bridge::Snapshot frame = std::move(snapshot);  // released whatever the outcome
  std::uint64_t required = 0;
  // Computes width × height × 4 in 64 bits. For example, 64 × 48 needs 12,288 bytes. On overflow,
  // required is reported as 0 with the flag set.
  const bool overflow = __builtin_mul_overflow(static_cast<std::uint64_t>(frame.width), frame.height, &required) ||
                        __builtin_mul_overflow(required, std::uint64_t{4}, &required);
  if (overflow || frame.data.size() < required) {
    return std::unexpected(JpegError{BadImageData{frame.data.size(), overflow ? 0 : required, overflow}});
  }
  // This runs after the size check. A zero side needs 0 bytes, so it passes that check and is
  // reported here.
  if (frame.width == 0 || frame.height == 0) return std::unexpected(JpegError{ZeroDimension{}});
  // This bound also keeps the int casts passed to tjCompress2 from overflowing.
  if (frame.width > kMaxJpegSide || frame.height > kMaxJpegSide) {
    return std::unexpected(JpegError{DimensionTooLarge{frame.width, frame.height}});
  }

  std::unique_ptr<void, CompressorDeleter> compressor(tjInitCompress());
  if (compressor == nullptr) return std::unexpected(JpegError{EncoderFailure{tjGetErrorStr2(nullptr)}});
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  // BGRX: the fourth byte of each pixel is not encoded.
  const int status = tjCompress2(compressor.get(), frame.data.data(), static_cast<int>(frame.width),
                                 static_cast<int>(frame.width) * 4, static_cast<int>(frame.height), TJPF_BGRX, &jpeg,
                                 &jpeg_size, TJSAMP_420, kJpegQuality, 0);
  // Ownership is taken before the status is checked, so a buffer TurboJPEG allocated is freed with
  // tjFree even when encoding fails.
  EncodedJpeg encoded(jpeg);
  if (status != 0) return std::unexpected(JpegError{EncoderFailure{tjGetErrorStr2(compressor.get())}});
  return std::pair{std::move(encoded), static_cast<std::size_t>(jpeg_size)};
}

}  // namespace

std::expected<void, JpegError> encode_jpeg(plaxen::renderer_bridge::Snapshot&& snapshot, const std::string& output_path) {
  auto encoded = compress(std::move(snapshot));
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return replace_file(output_path, {encoded->first.get(), encoded->second});
}

std::expected<void, JpegError> encode_jpeg_to(plaxen::renderer_bridge::Snapshot&& snapshot, int output_fd) {
  auto encoded = compress(std::move(snapshot));
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // The descriptor is checked only after compression, so a bad snapshot reports its own error
  // first.
  if (output_fd < 0) return std::unexpected(JpegError{IoError::from_errno(EBADF)});
  auto written = helper_common::write_all_fd(output_fd, {encoded->first.get(), encoded->second});
  if (!written) return std::unexpected(JpegError{std::move(written.error())});
  return {};
}

}  // namespace plaxen
