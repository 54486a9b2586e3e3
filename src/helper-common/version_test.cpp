/*
 * Tests reading and writing the handshake message against scripted streams and a socket pair. A
 * table of inputs checks parsing and error texts, each read with two chunk sizes. Other tests
 * check the exact bytes written, that read_command leaves the following packet intact, and the
 * text and debug forms of every error.
 */
#include "helper-common/version.h"

#include <asio/detached.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "helper-common/packet.h"
#include "helper-common/test_streams.h"

namespace helper_common {
namespace {

using testing::run;
using testing::ScriptedSink;
using testing::ScriptedSource;
using testing::SocketPair;
using Bytes = std::vector<std::uint8_t>;

// Builds bytes from ASCII text followed by raw bytes; "mmver" with {1, 0, 7} gives eight bytes
// ending 1, 0, 7.
Bytes text_then(std::string_view text, Bytes tail) {
  Bytes out(text.begin(), text.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// One row of the read table: the bytes fed in, then either the command and version expected or,
// when command is nullopt, the expected error text.
struct ReadCase {
  Bytes input;
  std::optional<Command> command;  // nullopt: an error is expected
  Version version;
  std::string error_text;
  // Defaults to a clean end of stream. The connection_reset rows check that a real stream error
  // passes through unchanged rather than becoming an end-of-file text.
  std::error_code end = asio::error::eof;  // how the stream ends after the input
};

TEST(Version, ReadCommandTable) {
  // The short inputs show where early_eof applies. An end inside the five command bytes ("mmve",
  // or no input) reads "early eof". An end inside the version bytes ("mmver" then 1) keeps the
  // plain unexpected-end-of-file text.
  const ReadCase cases[] = {
      {text_then("mmver", {1, 0, 7}), Command::Ver, {1, 0, 7}, ""},
      {text_then("mmvac", {1, 0, 0}), Command::VerAck, {1, 0, 0}, ""},
      {text_then("mmvna", {1, 0, 0}), Command::VerNack, {1, 0, 0}, ""},
      {text_then("MMVER", {1, 0, 0}), std::nullopt, {}, "Invalid command: [77, 77, 86, 69, 82]"},
      {text_then("mmvex", {1, 0, 0}), std::nullopt, {}, "Invalid command: [109, 109, 118, 101, 120]"},
      {text_then("xxver", {1, 0, 0}), std::nullopt, {}, "Invalid command: [120, 120, 118, 101, 114]"},
      {text_then("mmve", {}), std::nullopt, {}, "IO error: early eof"},
      {text_then("mmver", {1}), std::nullopt, {}, "IO error: unexpected end of file"},
      {Bytes{}, std::nullopt, {}, "IO error: early eof"},
      // Errors of the stream itself pass unchanged, in the command and after it.
      {text_then("mm", {}), std::nullopt, {}, "IO error: Connection reset by peer (os error 104)",
       asio::error::connection_reset},
      {text_then("mmver", {1}), std::nullopt, {}, "IO error: Connection reset by peer (os error 104)",
       asio::error::connection_reset},
  };
  for (const auto& c : cases) {
    // Every row runs with ScriptedSource given chunk size 1 and chunk size 8, and both must give
    // the same result.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{8}}) {
      asio::io_context io;
      ScriptedSource source(io, c.input, chunk, c.end);
      auto got = run(io, read_command(source));
      if (c.command) {
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(got->command, *c.command);
        EXPECT_EQ(got->version, c.version);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().to_string(), c.error_text);
      }
    }
  }
}

// An end after the command and one version byte gives UnexpectedEof with no message. This confirms
// that only an end within the command bytes gets the early eof text.
TEST(Version, EndAfterSixBytesHasNoMessageOfItsOwn) {
  asio::io_context io;
  ScriptedSource source(io, text_then("mmver", {1}), 8);
  auto got = run(io, read_command(source));
  ASSERT_FALSE(got.has_value());
  const auto& io_error = std::get<VersionError::Io>(got.error().kind).error;
  EXPECT_EQ(io_error.kind, IoErrorKind::UnexpectedEof);
  EXPECT_FALSE(io_error.message.has_value());
}

TEST(Version, WritesExactBytes) {
  asio::io_context io;
  // `dead` below is created with 0 as its last argument, and writing to it fails with "write
  // zero".
  ScriptedSink ack(io, 64, 64), nack(io, 64, 64);
  ASSERT_TRUE(run(io, write_command(ack, Command::VerAck, Version{1, 0, 0})).has_value());
  ASSERT_TRUE(run(io, write_command(nack, Command::VerNack, Version{1, 0, 0})).has_value());
  // Each expected value is "mmvac" or "mmvna" in hex followed by version 1.0.0, the layout
  // encode_command produces.
  EXPECT_EQ(ack.written, (Bytes{0x6D, 0x6D, 0x76, 0x61, 0x63, 1, 0, 0}));
  EXPECT_EQ(nack.written, (Bytes{0x6D, 0x6D, 0x76, 0x6E, 0x61, 1, 0, 0}));

  ScriptedSink dead(io, 64, 0);
  auto failed = run(io, write_command(dead, Command::Ver, Version{1, 0, 0}));
  ASSERT_FALSE(failed.has_value());
  // write_command wraps the write failure as VersionError::Io, so its text gets the "IO error: "
  // prefix.
  EXPECT_EQ(failed.error().to_string(), "IO error: write zero");
}

// The version message and a framed packet arrive in one write, so read_command must take exactly
// eight bytes. Taking more would shift the packet header that read_packet reads next.
TEST(Version, MessageFollowedByPacketLeavesPacketIntact) {
  asio::io_context io;
  SocketPair pair(io);
  const Bytes payload = {9, 8, 7};
  std::optional<CommandMessage> message;
  std::optional<Bytes> packet;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    PacketHeader header = encode_packet_header(payload.size());
    Bytes both = text_then("mmver", {1, 0, 3});
    both.insert(both.end(), header.begin(), header.end());
    both.insert(both.end(), payload.begin(), payload.end());
    co_await asio::async_write(pair.a, asio::buffer(both), asio::use_awaitable);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto got = co_await read_command(pair.b);
    // Results are stored only on success, so an empty optional at the checks below marks a failed
    // read.
    if (got) message = *got;
    auto next = co_await read_packet(pair.b);
    if (next) packet = *next;
  }, asio::detached);
  // Runs both coroutines on the shared io_context until the writer and reader have finished.
  io.run();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->command, Command::Ver);
  EXPECT_EQ(message->version, (Version{1, 0, 3}));
  EXPECT_EQ(packet, payload);
}

TEST(Version, TextForms) {
  EXPECT_EQ((Version{1, 0, 0}).to_string(), "Version { 1.0.0 }");
  EXPECT_EQ(to_string(Command::Ver), "Ver (mmver: [109, 109, 118, 101, 114])");
  EXPECT_EQ(to_string(Command::VerAck), "VerAck (mmvac: [109, 109, 118, 97, 99])");
  EXPECT_EQ(to_string(Command::VerNack), "VerNack (mmvna: [109, 109, 118, 110, 97])");

  // Handshake error texts embed Command and Version to_string output, so these strings also check
  // the nesting.
  const HandshakeError invalid_command{HandshakeError::InvalidCommand{Command::VerAck, {1, 0, 0}}};
  EXPECT_EQ(invalid_command.to_string(),
            "Invalid command VerAck (mmvac: [109, 109, 118, 97, 99]), expected VER ('mmver') "
            "command Version { 1.0.0 }");
  const HandshakeError invalid_version{HandshakeError::InvalidVersion{{2, 0, 0}, {1, 0, 0}}};
  EXPECT_EQ(invalid_version.to_string(),
            "Invalid version Version { 2.0.0 }, latest available Version { 1.0.0 }");
  const HandshakeError wrapped{HandshakeError::Version_{
      VersionError{VersionError::InvalidCommand{{'M', 'M', 'V', 'E', 'R'}}}}};
  EXPECT_EQ(wrapped.to_string(), "Version error: Invalid command: [77, 77, 86, 69, 82]");
}

TEST(Version, DebugForms) {
  // Each entry pairs produced debug text with its expected text; they are compared one by one
  // below.
  const struct {
    std::string shown;
    std::string_view expected;
  } cases[] = {
      {(Version{1, 0, 7}).debug_string(), "Version { major: 1, minor: 0, patch: 7 }"},
      {std::string(debug_string(Command::VerNack)), "VerNack"},
      {VersionError{VersionError::Io{early_eof()}}.debug_string(),
       "Io(Custom { kind: UnexpectedEof, error: \"early eof\" })"},
      {VersionError{VersionError::Io{IoError::of(IoErrorKind::UnexpectedEof)}}.debug_string(),
       "Io(Kind(UnexpectedEof))"},
      {VersionError{VersionError::InvalidCommand{{'M', 'M', 'V', 'E', 'R'}}}.debug_string(),
       "InvalidCommand([77, 77, 86, 69, 82])"},
      {HandshakeError{HandshakeError::Version_{VersionError{VersionError::Io{IoError::of(IoErrorKind::WriteZero)}}}}
           .debug_string(),
       "Version(Io(Kind(WriteZero)))"},
      {HandshakeError{HandshakeError::InvalidCommand{Command::VerAck, {1, 0, 0}}}.debug_string(),
       "InvalidCommand(VerAck, Version { major: 1, minor: 0, patch: 0 })"},
      {HandshakeError{HandshakeError::InvalidVersion{{2, 0, 0}, {1, 0, 0}}}.debug_string(),
       "InvalidVersion(Version { major: 2, minor: 0, patch: 0 }, Version { major: 1, minor: 0, patch: 0 })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);
}

}  // namespace
}  // namespace helper_common
