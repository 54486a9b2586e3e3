/*
 * Tests the packet functions end to end. It covers the prefix byte order, round trips and edge
 * cases of the coroutine forms over a socket pair and over scripted streams, the blocking forms
 * over pipes, and PacketReader driven by a local feed helper. Each case has its own io_context,
 * run either through testing::run or by spawning coroutines and calling io.run().
 */
#include "helper-common/packet.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include <asio/detached.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "helper-common/test_streams.h"

namespace helper_common {
namespace {

using testing::run;
using testing::ScriptedSink;
using testing::ScriptedSource;
using testing::SocketPair;
using Bytes = std::vector<std::uint8_t>;

Bytes framed(const Bytes& payload) {
  const PacketHeader header = encode_packet_header(payload.size());
  Bytes out(header.size() + payload.size());
  // The inner copy returns the position where the header ended, and the payload is copied from
  // there.
  std::ranges::copy(payload, std::ranges::copy(header, out.begin()).out);
  return out;
}

Bytes pattern(std::size_t n) {
  Bytes out(n);
  // Each value is truncated to a byte, so the values repeat every 256 bytes, and a shifted or
  // swapped range still shows up as a mismatch.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

TEST(Packet, HeaderIsLittleEndian) {
  // 300 is 0x012C, written low byte first; in the next line, byte 4 set to 1 reads as 2^32.
  EXPECT_EQ(encode_packet_header(300), (PacketHeader{0x2C, 0x01, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(decode_packet_header(PacketHeader{0, 0, 0, 0, 1, 0, 0, 0}), 1ull << 32);
}

TEST(Packet, RoundTripsThroughSocketPairIncludingEmptyAndLimitSized) {
  asio::io_context io;
  SocketPair pair(io);
  // The lengths are 300, 0 and exactly kMaxPacketSize: the limit itself is allowed, and an empty
  // payload still makes a packet.
  const Bytes first = pattern(300), empty, last = pattern(kMaxPacketSize);
  std::vector<Bytes> got;
  // Writer and reader run as two coroutines on one io_context, and io.run() returns once both are
  // done.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (const Bytes* p : {&first, &empty, &last}) EXPECT_TRUE((co_await write_packet(pair.a, *p)).has_value());
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto packet = co_await read_packet(pair.b);
      EXPECT_TRUE(packet.has_value());
      if (packet) got.push_back(std::move(*packet));
    }
  }, asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], first);
  EXPECT_TRUE(got[1].empty());
  EXPECT_EQ(got[2], last);
}

TEST(Packet, ByteAtATimeDeliveryGivesSamePacket) {
  asio::io_context io;
  const Bytes payload = pattern(1000);
  ScriptedSource source(io, framed(payload), 1);
  auto packet = run(io, read_packet(source));
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet, payload);
}

struct BadLength {
  std::uint64_t length;
  const char* message;
};

TEST(Packet, RefusesLengthsAboveLimitWithoutTakingMoreBytes) {
  const BadLength cases[] = {
      {kMaxPacketSize + 1, "Size is suspiciously big: 1048577. Limit is 1048576 bytes"},
      {1ull << 32, "Size is suspiciously big: 4294967296. Limit is 1048576 bytes"},
      {~0ull, "Size is suspiciously big: 18446744073709551615. Limit is 1048576 bytes"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // The prefix is followed by 16 bytes of 0xAB that the read must leave alone.
    PacketHeader header = encode_packet_header(c.length);
    Bytes stream(header.begin(), header.end());
    stream.resize(stream.size() + 16, 0xAB);
    ScriptedSource source(io, stream, 64);
    auto packet = run(io, read_packet(source));
    ASSERT_FALSE(packet.has_value());
    EXPECT_EQ(packet.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(packet.error().to_string(), c.message);
    // Exactly the eight prefix bytes were taken from the source, and none of the tail.
    EXPECT_EQ(source.consumed(), kPacketHeaderSize);
  }
}

TEST(Packet, EndOfStreamInHeaderHasNoMessageAndInPayloadSaysEarlyEof) {
  const Bytes whole = framed(pattern(10));
  // The framed packet is 18 bytes, so cuts 0 to 7 end in the prefix and cuts 8 to 17 in the
  // payload. Cut 8 has a complete prefix saying 10 and no payload, which is already early eof.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    asio::io_context io;
    ScriptedSource source(io, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)), 3);
    auto packet = run(io, read_packet(source));
    ASSERT_FALSE(packet.has_value()) << cut;
    EXPECT_EQ(packet.error().kind, IoErrorKind::UnexpectedEof) << cut;
    if (cut < kPacketHeaderSize)
      EXPECT_FALSE(packet.error().message.has_value()) << cut;
    else
      EXPECT_EQ(packet.error().message, "early eof") << cut;
  }
}

// An error of the stream itself is passed on as it is, in the header and in
// the payload alike; only a plain end of stream becomes an end-of-file error.
TEST(Packet, StreamErrorsPassUnchanged) {
  const Bytes whole = framed(pattern(10));
  const std::error_code errors[] = {std::make_error_code(std::errc::connection_reset),
                                    std::make_error_code(std::errc::io_error)};
  for (const std::error_code& error : errors) {
    // Cuts 0 and 5 fall in the prefix, and cuts 8 and 12 fall in the payload; the source gives the
    // error after those bytes.
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, kPacketHeaderSize, std::size_t{12}}) {
      SCOPED_TRACE(::testing::Message() << error.message() << " after " << cut);
      asio::io_context io;
      ScriptedSource source(io, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)),
                            64, error);
      auto packet = run(io, read_packet(source));
      ASSERT_FALSE(packet.has_value());
      EXPECT_EQ(packet.error(), IoError::from_errno(error.value()));
    }
  }
}

// The reader's edge cases once more through a real socket, delivered in
// small pieces: what the reader refuses, and where it leaves the stream.
TEST(Packet, ReaderEdgeCasesThroughASocket) {
  struct Case {
    Bytes stream;
    std::size_t chunk;
    std::optional<Bytes> payload;  // nullopt: an error is expected
    IoErrorKind kind;
    std::optional<std::string> message;
    std::size_t left_behind;  // bytes the call must leave in the stream
  };
  const Bytes limit = pattern(kMaxPacketSize);
  auto with_tail = [](std::uint64_t length) {
    PacketHeader header = encode_packet_header(length);
    Bytes out(header.begin(), header.end());
    out.resize(out.size() + 16, 0xAB);
    return out;
  };
  const Bytes ten = framed(pattern(10));
  // Two cases succeed: the limit-sized packet, and a 1000-byte one in one-byte pieces. The rest
  // end in a refused length, an empty stream, a cut at 5 in the prefix and a cut at 12 in the
  // payload.
  const Case cases[] = {
      {framed(limit), 65536, limit, {}, {}, 0},
      {framed(pattern(1000)), 1, pattern(1000), {}, {}, 0},
      {with_tail(kMaxPacketSize + 1), 3, std::nullopt, IoErrorKind::InvalidData,
       "Size is suspiciously big: 1048577. Limit is 1048576 bytes", 16},
      {with_tail(1ull << 32), 8, std::nullopt, IoErrorKind::InvalidData,
       "Size is suspiciously big: 4294967296. Limit is 1048576 bytes", 16},
      {Bytes{}, 1, std::nullopt, IoErrorKind::UnexpectedEof, std::nullopt, 0},
      {Bytes(ten.begin(), ten.begin() + 5), 2, std::nullopt, IoErrorKind::UnexpectedEof, std::nullopt, 0},
      {Bytes(ten.begin(), ten.begin() + 12), 2, std::nullopt, IoErrorKind::UnexpectedEof, "early eof", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.stream.size() << " bytes in pieces of " << c.chunk);
    asio::io_context io;
    SocketPair pair(io);
    asio::co_spawn(io, testing::feed(pair.a, c.stream, c.chunk), asio::detached);
    auto packet = run(io, read_packet(pair.b));
    if (c.payload) {
      ASSERT_TRUE(packet.has_value()) << packet.error().debug_string();
      EXPECT_EQ(*packet, *c.payload);
    } else {
      ASSERT_FALSE(packet.has_value());
      EXPECT_EQ(packet.error().kind, c.kind);
      EXPECT_EQ(packet.error().message, c.message);
    }
    if (c.left_behind > 0) {
      Bytes rest(c.left_behind);
      // Reads what follows the refused prefix and expects the 16-byte 0xAB tail, showing that
      // read_packet stopped after eight bytes.
      EXPECT_TRUE(run(io, read_exact(pair.b, std::span<std::uint8_t>(rest))).has_value());
      EXPECT_EQ(rest, Bytes(c.left_behind, 0xAB));
    }
  }
}

TEST(Packet, WritingToAClosedPeerIsBrokenPipe) {
  asio::io_context io;
  SocketPair pair(io);
  pair.b.close();
  auto sent = run(io, write_packet(pair.a, pattern(10)));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, IoErrorKind::BrokenPipe) << sent.error().debug_string();
}

TEST(Packet, WritesExactBytes) {
  asio::io_context io;
  ScriptedSink sink(io, 5, 1 << 20);
  const Bytes payload = pattern(300);
  ASSERT_TRUE(run(io, write_packet(sink, payload)).has_value());
  EXPECT_EQ(sink.written, framed(payload));

  ScriptedSink empty_sink(io, 64, 1 << 20);
  ASSERT_TRUE(run(io, write_packet(empty_sink, Bytes{})).has_value());
  // An empty payload writes only its prefix: eight zero bytes for length 0.
  EXPECT_EQ(empty_sink.written, Bytes(8, 0));
}

TEST(Packet, WriterAppliesNoLimit) {
  asio::io_context io;
  ScriptedSink sink(io, 1 << 21, 1 << 22);
  const Bytes big(kMaxPacketSize + 1, 1);
  ASSERT_TRUE(run(io, write_packet(sink, big)).has_value());
  EXPECT_EQ(sink.written.size(), big.size() + 8);
  ScriptedSource source(io, sink.written, 1 << 21);
  // The same bytes read back are refused, since the limit is checked only on reading.
  EXPECT_EQ(run(io, read_packet(source)).error().kind, IoErrorKind::InvalidData);
}

TEST(Packet, SinkAcceptingZeroBytesGivesWriteZero) {
  for (std::size_t limit : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{20}}) {
    asio::io_context io;
    ScriptedSink sink(io, 4, limit);
    // The framed packet is 58 bytes, more than each of the limits tried.
    auto sent = run(io, write_packet(sink, pattern(50)));
    ASSERT_FALSE(sent.has_value()) << limit;
    EXPECT_EQ(sent.error().kind, IoErrorKind::WriteZero);
    EXPECT_FALSE(sent.error().message.has_value());
    EXPECT_EQ(sent.error().to_string(), "write zero");
  }
}

TEST(Packet, BlockingFormsOverPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const Bytes payload = pattern(4000);
  ASSERT_TRUE(write_packet_fd(fds[1], payload).has_value());
  ASSERT_TRUE(write_packet_fd(fds[1], Bytes{}).has_value());
  const PacketHeader huge = encode_packet_header(kMaxPacketSize + 1);
  // A raw prefix above the limit is written with no payload behind it, then a prefix saying 5
  // followed by only 2 bytes.
  ASSERT_EQ(::write(fds[1], huge.data(), huge.size()), 8);
  const Bytes partial = {5, 0, 0, 0, 0, 0, 0, 0, 1, 2};
  ASSERT_EQ(::write(fds[1], partial.data(), partial.size()), 10);
  ::close(fds[1]);

  EXPECT_EQ(read_packet_fd(fds[0]).value(), payload);
  EXPECT_TRUE(read_packet_fd(fds[0]).value().empty());
  // The refused read takes just its prefix, so the next read starts exactly at the partial packet
  // and finds that it ends early.
  EXPECT_EQ(read_packet_fd(fds[0]).error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(read_packet_fd(fds[0]).error().message, "early eof");
  // Nothing is left, so the stream ends before any prefix byte: UnexpectedEof without a message.
  auto at_end = read_packet_fd(fds[0]);
  EXPECT_EQ(at_end.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_FALSE(at_end.error().message.has_value());
  ::close(fds[0]);
}

// A write end in non-blocking mode, much smaller than the packets: every
// packet meets a full pipe many times, and the writer waits for room.
TEST(Packet, BlockingWriteWaitsOnANonBlockingPipe) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{300000}}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::optional<std::expected<Bytes, IoError>> received;
    // The reader has its own thread because the writer waits on the full pipe until something
    // drains it.
    std::thread reader([&] { received = read_packet_fd(fds[0]); });  // waits too
    const Bytes payload = pattern(size);
    const auto written = write_packet_fd(fds[1], payload);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(written.has_value()) << size << ": " << written.error().debug_string();
    ASSERT_TRUE(received.has_value() && received->has_value()) << size;
    EXPECT_EQ(**received, payload) << size;
  }
}

TEST(Packet, BlockingWriteToClosedPipeIsBrokenPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // Ignoring SIGPIPE turns the write into an EPIPE error instead of ending the process, and the
  // old handler is put back right after.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto sent = write_packet_fd(fds[1], pattern(10));
  ::signal(SIGPIPE, old);
  ::close(fds[1]);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(sent.error().to_string(), "Broken pipe (os error 32)");
}

// ---- PacketReader ----

// Hands `bytes` to the reader as reads of at most `piece` bytes (and of no
// more than the room it offers), taking every whole packet as it appears.
struct Fed {
  // The packets taken, in order, and the error that stopped feeding, if any.
  std::vector<Bytes> packets;
  std::optional<IoError> error;
};

// Feeding stops at the first error from take(), or when all bytes are given and no whole packet
// remains. A stream cut short leaves its partial bytes in the reader for ended().
Fed feed(PacketReader& reader, const Bytes& bytes, std::size_t piece) {
  Fed fed;
  std::size_t at = 0;
  for (;;) {
    auto packet = reader.take();
    if (!packet) {
      fed.error = packet.error();
      return fed;
    }
    if (*packet) {
      fed.packets.emplace_back((*packet)->begin(), (*packet)->end());
      continue;
    }
    // This check comes only after take() finds nothing, so packets completed by the last read are
    // still handed out.
    if (at == bytes.size()) return fed;
    const std::span<std::uint8_t> room = reader.room();
    // An empty room would make the loop spin without progress.
    EXPECT_FALSE(room.empty());
    // Never more than the room offered, as with a real receive into room().
    const std::size_t n = std::min({piece, room.size(), bytes.size() - at});
    std::memcpy(room.data(), bytes.data() + at, n);
    reader.received(n);
    at += n;
  }
}

// Joins framed payloads into one stream, as several writes in a row would produce.
Bytes stream_of(const std::vector<Bytes>& payloads) {
  Bytes out;
  for (const Bytes& payload : payloads) {
    const Bytes one = framed(payload);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

TEST(PacketReader, HandsOutThePacketsOfAnyReadsWholeAndInOrder) {
  const std::vector<Bytes> payloads = {pattern(5), {}, pattern(300), pattern(40'000), pattern(1)};
  const Bytes stream = stream_of(payloads);
  // The pieces are 1, 7 and 4096 bytes, and the whole stream at once. The 40000-byte payload is
  // larger than the 1024-byte chunk, so the buffer must grow.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    PacketReader reader(1024);
    Fed fed = feed(reader, stream, piece);
    EXPECT_FALSE(fed.error) << piece;
    EXPECT_EQ(fed.packets, payloads) << piece;
  }
}

TEST(PacketReader, APacketOfTheLimitFitsAndALargeOneGivesItsRoomBack) {
  PacketReader reader(1024);
  const Bytes largest = pattern(kMaxPacketSize);
  Fed fed = feed(reader, stream_of({largest, pattern(3)}), 64 * 1024);
  ASSERT_EQ(fed.packets.size(), 2u);
  EXPECT_EQ(fed.packets[0], largest);
  // After the 1048584-byte packet and the small one are taken, the buffer is empty and far above 4
  // * 1024. room() therefore frees it and offers chunk_ again.
  EXPECT_EQ(reader.room().size(), 1024u);
}

TEST(PacketReader, RefusesALengthAboveTheLimitAfterThePacketsBeforeIt) {
  Bytes stream = stream_of({pattern(10)});
  const PacketHeader too_long = encode_packet_header(kMaxPacketSize + 1);
  stream.insert(stream.end(), too_long.begin(), too_long.end());
  stream.resize(stream.size() + 100, 0);  // payload bytes behind it are never handed out
  PacketReader reader;
  Fed fed = feed(reader, stream, 4096);
  // The 10-byte packet before the refused prefix is still handed out.
  EXPECT_EQ(fed.packets, std::vector<Bytes>{pattern(10)});
  ASSERT_TRUE(fed.error);
  EXPECT_EQ(fed.error->to_string(), "Size is suspiciously big: 1048577. Limit is 1048576 bytes");
  // The room offered stays small: nothing of the refused packet is read.
  EXPECT_LE(reader.room().size(), PacketReader::kDefaultChunk);
}

TEST(PacketReader, TheEndOfTheStreamIsEarlyEofOnlyInsideAPayload) {
  const Bytes whole = stream_of({pattern(10)});
  // cut runs up to the full 18 bytes: at 18 the packet is taken whole, nothing is left, and
  // ended() gives no message.
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    PacketReader reader;
    Fed fed = feed(reader, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)), 3);
    const IoError ended = reader.ended();
    EXPECT_EQ(ended.kind, IoErrorKind::UnexpectedEof) << cut;
    if (cut < kPacketHeaderSize || cut == whole.size())
      EXPECT_FALSE(ended.message.has_value()) << cut;
    else
      EXPECT_EQ(ended.message, "early eof") << cut;
  }
}

}  // namespace
}  // namespace helper_common
