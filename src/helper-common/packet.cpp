/*
 * Implements the length prefix, the limit check, the blocking descriptor forms and PacketReader.
 * PacketReader keeps one heap buffer with two offsets. take() reads at begin_ and moves it past
 * each whole packet. room() grows, frees or compacts the buffer and offers the space after end_,
 * and received() moves end_ forward. A caller calls take() until it gives nothing, then room() and
 * received(). A span from take() points into the buffer, which the next room() may move or free.
 */
#include "helper-common/packet.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "helper-common/fd_io.h"

namespace helper_common {

IoError io_error_from(const std::error_code& code) { return IoError::from_error_code(code); }

PacketHeader encode_packet_header(std::uint64_t length) noexcept {
  PacketHeader header{};
  // Byte i holds bits 8i to 8i+7, so 300 (0x12C) becomes 2C 01 00 00 00 00 00 00.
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
  // The length is checked before the vector is sized, so a refused length allocates nothing and
  // takes no payload bytes.
  if (auto allowed = check_packet_length(length); !allowed)
    return std::unexpected(allowed.error());
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(length));
  if (auto got = read_exact_fd(fd, payload); !got) {
    // Only a plain end of stream inside the payload is renamed early eof; every other error passes
    // unchanged.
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

std::expected<std::optional<std::span<const std::uint8_t>>, IoError> PacketReader::take() {
  const std::size_t buffered = end_ - begin_;
  if (buffered < kPacketHeaderSize) return std::nullopt;
  PacketHeader header;
  std::memcpy(header.data(), buffer_.get() + begin_, header.size());
  const std::uint64_t length = decode_packet_header(header);
  // The length is refused as soon as the eight prefix bytes are in, without waiting for any of the
  // payload.
  if (auto allowed = check_packet_length(length); !allowed) return std::unexpected(std::move(allowed.error()));
  if (buffered - kPacketHeaderSize < length) return std::nullopt;
  const std::span<const std::uint8_t> payload(buffer_.get() + begin_ + kPacketHeaderSize,
                                              static_cast<std::size_t>(length));
  // The span stays inside buffer_ and only begin_ moves, so the bytes live until room() copies or
  // frees them.
  begin_ += kPacketHeaderSize + payload.size();
  return payload;
}

std::span<std::uint8_t> PacketReader::room() {
  const std::size_t buffered = end_ - begin_;
  // The whole of the packet that the buffered bytes begin, or a chunk.
  // (A length above the limit asks for no room: take() refuses it.)
  std::size_t needed = chunk_;
  if (buffered >= kPacketHeaderSize) {
    PacketHeader header;
    std::memcpy(header.data(), buffer_.get() + begin_, header.size());
    const std::uint64_t length = decode_packet_header(header);
    // With chunk_ 1024 and a prefix saying 40000, needed becomes 40008, so the packet will land
    // whole.
    if (length <= kMaxPacketSize) needed = std::max(needed, kPacketHeaderSize + static_cast<std::size_t>(length));
  }
  // This happens only with nothing buffered, so no bytes are lost; needed is then chunk_, so the
  // buffer comes back at chunk size.
  if (buffered == 0 && capacity_ > 4 * chunk_) {
    // A large packet has been handled: give its room back.
    buffer_.reset();
    capacity_ = 0;
  }
  if (capacity_ < needed) {
    std::unique_ptr<std::uint8_t[]> larger(new std::uint8_t[needed]);
    if (buffered > 0) std::memcpy(larger.get(), buffer_.get() + begin_, buffered);
    buffer_ = std::move(larger);
    capacity_ = needed;
    begin_ = 0;
    end_ = buffered;
  } else if (begin_ > 0 && (buffered == 0 || capacity_ - end_ < needed - buffered || capacity_ - end_ < chunk_ / 4)) {
    // Moved to the front, so that the packet fits, or the read is not a small one.
    if (buffered > 0) std::memmove(buffer_.get(), buffer_.get() + begin_, buffered);
    // For example, with capacity 1024, begin_ 900 and end_ 1000, the 24-byte tail is below 256, so
    // the 100 bytes move to the front and 924 are offered.
    begin_ = 0;
    end_ = buffered;
  }
  return std::span<std::uint8_t>(buffer_.get() + end_, capacity_ - end_);
}

IoError PacketReader::ended() const {
  // Fewer than eight bytes left, none included, means the stream ended between packets or inside a
  // prefix.
  if (end_ - begin_ < kPacketHeaderSize) return IoError::of(IoErrorKind::UnexpectedEof);
  return early_eof();
}

}  // namespace helper_common
