// The version handshake that opens every pipe connection.
//
// Each side sends one 8-byte message: a five-byte ASCII command ("mmver",
// "mmvac" or "mmvna") and the major, minor and patch version bytes. There is
// no length prefix; packets follow directly. read_command takes exactly these
// 8 bytes from the stream and nothing behind them; it accepts every command
// and version and leaves judging them to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "helper-common/io_error.h"
#include "helper-common/stream_io.h"

namespace helper_common {

struct Version {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;

  std::string to_string() const;  // "Version { 1.0.0 }"
  // "Version { major: 1, minor: 0, patch: 0 }"
  std::string debug_string() const;
  friend bool operator==(const Version&, const Version&) = default;
};

enum class Command { Ver, VerAck, VerNack };

using CommandBytes = std::array<std::uint8_t, 5>;

CommandBytes command_bytes(Command command) noexcept;
std::string to_string(Command command);  // "Ver (mmver: [109, 109, 118, 101, 114])"
std::string_view debug_string(Command command) noexcept;  // "Ver", "VerAck", "VerNack"

// "[77, 77, 86, 69, 82]"
std::string byte_list(const CommandBytes& bytes);

struct VersionError {
  struct Io {
    IoError error;
  };
  struct InvalidCommand {
    CommandBytes bytes;
  };
  std::variant<Io, InvalidCommand> kind;

  std::string to_string() const;  // "IO error: ...", "Invalid command: [...]"
  // "Io(Kind(UnexpectedEof))", "InvalidCommand([77, 77, 86, 69, 82])"
  std::string debug_string() const;
};

struct CommandMessage {
  Command command;
  Version version;
};

inline constexpr std::size_t kVersionMessageSize = 8;
using VersionMessage = std::array<std::uint8_t, kVersionMessageSize>;

VersionMessage encode_command(Command command, const Version& version) noexcept;
// Interprets the five command bytes: "mmv" then "er", "ac" or "na".
std::expected<Command, VersionError> parse_command(const CommandBytes& bytes);

template <typename AsyncWriteStream>
asio::awaitable<std::expected<void, VersionError>> write_command(AsyncWriteStream& stream,
                                                                 Command command,
                                                                 Version version) {
  const VersionMessage message = encode_command(command, version);
  if (auto sent = co_await write_all(stream, message); !sent)
    co_return std::unexpected(VersionError{VersionError::Io{std::move(sent.error())}});
  co_return std::expected<void, VersionError>{};
}

IoError early_eof();

template <typename AsyncReadStream>
asio::awaitable<std::expected<CommandMessage, VersionError>> read_command(AsyncReadStream& stream) {
  CommandBytes bytes{};
  if (auto got = co_await read_exact(stream, bytes); !got) {
    IoError error = std::move(got.error().error);
    if (error.kind == IoErrorKind::UnexpectedEof && !error.message) error = early_eof();
    co_return std::unexpected(VersionError{VersionError::Io{std::move(error)}});
  }
  std::array<std::uint8_t, 3> numbers{};
  for (std::uint8_t& number : numbers) {
    if (auto got = co_await read_exact(stream, std::span<std::uint8_t>(&number, 1)); !got)
      co_return std::unexpected(VersionError{VersionError::Io{std::move(got.error().error)}});
  }
  auto command = parse_command(bytes);
  if (!command) co_return std::unexpected(std::move(command.error()));
  co_return CommandMessage{*command, Version{numbers[0], numbers[1], numbers[2]}};
}

// The server's view of a failed handshake.
struct HandshakeError {
  struct Version_ {
    VersionError error;
  };
  struct InvalidCommand {
    Command command;
    Version version;
  };
  struct InvalidVersion {
    Version received;
    Version own;
  };
  std::variant<Version_, InvalidCommand, InvalidVersion> kind;

  std::string to_string() const;
  // "Version(Io(...))", "InvalidCommand(VerAck, Version { major: 1, ... })",
  // "InvalidVersion(Version { ... }, Version { ... })"
  std::string debug_string() const;
};

}  // namespace helper_common
