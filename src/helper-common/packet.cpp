#include "helper-common/packet.h"

#include <fmt/format.h>

#include "helper-common/fd_io.h"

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
