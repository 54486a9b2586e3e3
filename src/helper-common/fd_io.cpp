#include "helper-common/fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace helper_common {

namespace {

// Waits until fd is ready for `events`.
std::expected<void, IoError> wait_until_ready(int fd, short events) {
  pollfd ready{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    const int n = ::poll(&ready, 1, -1);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

bool would_block(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

// Moves every byte of `bytes` through `call` (read or write on fd), waiting
// for `events` when the descriptor would block; a call that moves nothing
// ends with `on_zero`.
template <typename Byte, typename Call>
std::expected<void, IoError> transfer_all(int fd, std::span<Byte> bytes, short events, IoErrorKind on_zero,
                                          Call call) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = call(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) {
        if (auto waited = wait_until_ready(fd, events); !waited) return waited;
        continue;
      }
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::of(on_zero));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, IoError> read_exact_fd(int fd, std::span<std::uint8_t> buffer) {
  return transfer_all(fd, buffer, POLLIN, IoErrorKind::UnexpectedEof, ::read);
}

std::expected<void, IoError> write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
  return transfer_all(fd, bytes, POLLOUT, IoErrorKind::WriteZero, ::write);
}

}  // namespace helper_common
