/*
 * Writes text to a descriptor in two ways: write_all loops over partial writes and may block,
 * while write_without_waiting polls before each piece and gives up once the descriptor cannot take
 * more.
 */
#include "zqlog/write_all.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>

namespace zqlog {

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written, or any error but EINTR, ends the write.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool write_without_waiting(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    pollfd ready{fd, POLLOUT, 0};
    // A zero timeout makes poll only check, never wait.
    const int polled = ::poll(&ready, 1, 0);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || (ready.revents & POLLOUT) == 0) return false;
    // POSIX makes pipe writes of at most PIPE_BUF bytes atomic, so a piece is never interleaved
    // with other writers' output.
    const std::size_t piece = std::min<std::size_t>(text.size(), PIPE_BUF);
    const ssize_t n = ::write(fd, text.data(), piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace zqlog
