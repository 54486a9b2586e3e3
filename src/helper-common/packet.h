// Length-prefixed packets on a byte stream.
//
// A packet is an unsigned 64-bit little-endian payload length followed by the
// payload. Readers refuse lengths above kMaxPacketSize before allocating
// anything; writers apply no limit and do not flush. One call handles exactly
// one packet; a failed or abandoned call leaves the stream out of step.
//
// The coroutine forms work on any Asio byte stream (a local socket, a pipe
// descriptor); the blocking forms work on a plain file descriptor.
// PacketReader reads ahead from a socket and hands out the packets one at a
// time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "helper-common/io_error.h"
#include "helper-common/stream_io.h"

namespace helper_common {

inline constexpr std::uint64_t kMaxPacketSize = 1'048'576;
inline constexpr std::size_t kPacketHeaderSize = 8;

using PacketHeader = std::array<std::uint8_t, kPacketHeaderSize>;

PacketHeader encode_packet_header(std::uint64_t length) noexcept;
std::uint64_t decode_packet_header(const PacketHeader& header) noexcept;

// The InvalidData error for a length above the limit, or nothing when the
// length is allowed.
std::expected<void, IoError> check_packet_length(std::uint64_t length);

// The error for a stream that ended inside a payload.
IoError early_eof();

template <typename AsyncReadStream>
asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> read_packet(
    AsyncReadStream& stream) {
  PacketHeader header{};
  if (auto got = co_await read_exact(stream, header); !got)
    co_return std::unexpected(std::move(got.error().error));
  const std::uint64_t length = decode_packet_header(header);
  if (auto allowed = check_packet_length(length); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(length));
  if (auto got = co_await read_exact(stream, std::span<std::uint8_t>(payload)); !got) {
    IoError error = std::move(got.error().error);
    if (error.kind == IoErrorKind::UnexpectedEof && !error.message) error = early_eof();
    co_return std::unexpected(std::move(error));
  }
  co_return payload;
}

template <typename AsyncWriteStream>
asio::awaitable<std::expected<void, IoError>> write_packet(AsyncWriteStream& stream,
                                                           std::span<const std::uint8_t> payload) {
  const PacketHeader header = encode_packet_header(payload.size());
  if (auto sent = co_await write_all(stream, header); !sent) co_return sent;
  co_return co_await write_all(stream, payload);
}

// Blocking forms on a file descriptor: they retry on EINTR, and wait for the
// descriptor when its open file description is in non-blocking mode.
std::expected<std::vector<std::uint8_t>, IoError> read_packet_fd(int fd);
std::expected<void, IoError> write_packet_fd(int fd, std::span<const std::uint8_t> payload);

// Packets read ahead from a byte stream. One read takes whatever the stream
// holds, up to the room the buffer offers: several packets, or a part of
// one; take() then hands out the packets whole, one at a time, in order. The
// rules are those of read_packet: a length above kMaxPacketSize is refused
// before any of its payload is read, and the end of the stream is
// UnexpectedEof without a message (between packets or in a length prefix)
// or "early eof" (in a payload).
//
//   for (;;) {
//     auto packet = reader.take();           // a whole packet, or nothing yet
//     if (!packet) return fail(packet.error());
//     if (*packet) { handle(**packet); continue; }
//     std::span<std::uint8_t> room = reader.room();
//     n = co_await socket.async_receive(asio::buffer(room.data(), room.size()), ...);
//     if (ec == asio::error::eof) return fail(reader.ended());
//     reader.received(n);
//   }
//
// The buffer starts at `chunk` bytes, grows to hold a larger packet whole,
// and shrinks back once such a packet has been handled.
class PacketReader {
 public:
  static constexpr std::size_t kDefaultChunk = 16 * 1024;

  explicit PacketReader(std::size_t chunk = kDefaultChunk) noexcept : chunk_(chunk) {}

  // The payload of the next packet when all of it has been read; it stays
  // valid until the next room(). The error of a length above the limit.
  std::expected<std::optional<std::span<const std::uint8_t>>, IoError> take();

  // Room for the next read, behind the bytes read so far: at least what the
  // packet they begin still lacks, and at least a few bytes.
  std::span<std::uint8_t> room();
  // Counts in the `n` bytes that a read put at the start of room().
  void received(std::size_t n) noexcept { end_ += n; }
  // The error of a stream that ends after the bytes read so far.
  IoError ended() const;

 private:
  std::size_t chunk_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // the first byte not yet taken
  std::size_t end_ = 0;    // behind the last byte read
};

}  // namespace helper_common
