#include "vxapi/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace vxengine {

namespace {

// Reads up to `bytes` of a regular file; `whole`: all of it, and only when
// it holds at most that many.
std::vector<std::uint8_t> read_file(const std::string& path, std::size_t bytes, bool whole) {
  // A named pipe or a device is not read: opening without blocking, then
  // checking what was opened, keeps a pipe from holding the request.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat info {};
  std::vector<std::uint8_t> out;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    const auto size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
    if (!whole || (size > 0 && size <= bytes)) {
      out.resize(whole ? size : std::min(bytes, size));
      std::size_t filled = 0;
      while (filled < out.size()) {
        const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
        if (n > 0) {
          filled += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
      if (whole && filled != out.size()) filled = 0;  // changed while read: not the file it was
      out.resize(filled);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::vector<std::uint8_t> read_head(const std::string& path, std::size_t bytes) {
  return read_file(path, bytes, false);
}

std::vector<std::uint8_t> read_input(const std::string& path) { return read_file(path, kMostInputBytes, true); }

int decoding_threads() noexcept {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 8U));
}

}  // namespace vxengine
