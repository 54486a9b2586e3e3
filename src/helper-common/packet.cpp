#include "helper-common/packet.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

namespace helper_common {

IoError io_error_from(const std::error_code& code) { return IoError::from_error_code(code); }

PacketHeader encode_packet_header(std::uint64_t length) noexcept {
  PacketHeader header{};
  for (std::size_t i = 0; i < header.size(); ++i)
    header[i] = static_cast<std::uint8_t>(length >> (8 * i));
  return header;
}

std::uint64_t decode_packet_header(const PacketHeader& header) noexcept {
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < header.size(); ++i)
    length |= static_cast<std::uint64_t>(header[i]) << (8 * i);
  return length;
}

std::expected<void, IoError> check_packet_length(std::uint64_t length) {
  if (length > kMaxPacketSize)
    return std::unexpected(IoError::with_message(
        IoErrorKind::InvalidData,
        fmt::format("Size is suspiciously big: {}. Limit is {} bytes", length, kMaxPacketSize)));
  return {};
}

IoError early_eof() { return IoError::with_message(IoErrorKind::UnexpectedEof, "early eof"); }

namespace {

// Waits until fd is ready for `events`. A descriptor whose open file
// description is in non-blocking mode (set by another process that shares it)
// refuses reads and writes with EAGAIN instead of waiting.
std::expected<void, IoError> wait_until_ready(int fd, short events) {
  pollfd ready{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    const int n = ::poll(&ready, 1, -1);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

bool would_block(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

// Fills the buffer from fd; a stream that ends first gives UnexpectedEof.
std::expected<void, IoError> read_exact_fd(int fd, std::span<std::uint8_t> buffer) {
  std::size_t received = 0;
  while (received < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + received, buffer.size() - received);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) {
        if (auto waited = wait_until_ready(fd, POLLIN); !waited) return waited;
        continue;
      }
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::of(IoErrorKind::UnexpectedEof));
    received += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) {
        if (auto waited = wait_until_ready(fd, POLLOUT); !waited) return waited;
        continue;
      }
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::of(IoErrorKind::WriteZero));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, IoError> read_packet_fd(int fd) {
  PacketHeader header{};
  if (auto got = read_exact_fd(fd, header); !got) return std::unexpected(got.error());
  const std::uint64_t length = decode_packet_header(header);
  if (auto allowed = check_packet_length(length); !allowed)
    return std::unexpected(allowed.error());
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(length));
  if (auto got = read_exact_fd(fd, payload); !got) {
    if (got.error().kind == IoErrorKind::UnexpectedEof && !got.error().message)
      return std::unexpected(early_eof());
    return std::unexpected(got.error());
  }
  return payload;
}

std::expected<void, IoError> write_packet_fd(int fd, std::span<const std::uint8_t> payload) {
  const PacketHeader header = encode_packet_header(payload.size());
  if (auto sent = write_all_fd(fd, header); !sent) return sent;
  return write_all_fd(fd, payload);
}

}  // namespace helper_common
