/*
 * Wire encoding, parsing and text forms for the version handshake. command_bytes maps each Command
 * to its five ASCII bytes, and encode_command appends the three version bytes to form the 8-byte
 * message. parse_command maps the five bytes back and fails with InvalidCommand on any other
 * sequence. The to_string and debug_string members of the error types visit their variant with the
 * overloaded helper, one lambda per alternative, and nest the text of the error they wrap.
 */
#include "helper-common/version.h"

#include <fmt/format.h>

namespace helper_common {
namespace {
// Merges the call operators of several lambdas into one visitor for std::visit. Each variant
// alternative picks the lambda that takes its type.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
}  // namespace

std::string Version::to_string() const {
  return fmt::format("Version {{ {}.{}.{} }}", major, minor, patch);
}

CommandBytes command_bytes(Command command) noexcept {
  switch (command) {
    case Command::Ver: return {'m', 'm', 'v', 'e', 'r'};
    case Command::VerAck: return {'m', 'm', 'v', 'a', 'c'};
    case Command::VerNack: return {'m', 'm', 'v', 'n', 'a'};
  }
  // Reached only for a value outside the three enumerators; the result is five zero bytes.
  return {};
}

std::string byte_list(const CommandBytes& bytes) {
  // fmt prints uint8_t as a number, so "mmver" gives "[109, 109, 118, 101, 114]".
  return fmt::format("[{}, {}, {}, {}, {}]", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4]);
}

std::string Version::debug_string() const {
  return fmt::format("Version {{ major: {}, minor: {}, patch: {} }}", major, minor, patch);
}

std::string_view debug_string(Command command) noexcept {
  switch (command) {
    case Command::Ver: return "Ver";
    case Command::VerAck: return "VerAck";
    case Command::VerNack: return "VerNack";
  }
  return "VerNack";
}

std::string to_string(Command command) {
  const CommandBytes bytes = command_bytes(command);
  // Shows the bytes both as text and as numbers, e.g. Ver gives "Ver (mmver: [109, 109, 118, 101,
  // 114])".
  return fmt::format("{} ({}: {})", debug_string(command),
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                     byte_list(bytes));
}

std::string VersionError::to_string() const {
  return std::visit(overloaded{
                        [](const Io& io) { return "IO error: " + io.error.to_string(); },
                        [](const InvalidCommand& c) { return "Invalid command: " + byte_list(c.bytes); },
                    },
                    kind);
}

std::string VersionError::debug_string() const {
  return std::visit(overloaded{
                        [](const Io& io) { return "Io(" + io.error.debug_string() + ")"; },
                        [](const InvalidCommand& c) { return "InvalidCommand(" + byte_list(c.bytes) + ")"; },
                    },
                    kind);
}

VersionMessage encode_command(Command command, const Version& version) noexcept {
  const CommandBytes bytes = command_bytes(command);
  // Bytes 0 to 4 are the command and bytes 5 to 7 are major, minor and patch. For example, VerAck
  // with 1.0.0 gives 6D 6D 76 61 63 01 00 00.
  return {bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], version.major, version.minor, version.patch};
}

std::expected<Command, VersionError> parse_command(const CommandBytes& bytes) {
  // The comparison is case-sensitive: "MMVER" fails and is reported as [77, 77, 86, 69, 82].
  if (bytes[0] == 'm' && bytes[1] == 'm' && bytes[2] == 'v') {
    if (bytes[3] == 'e' && bytes[4] == 'r') return Command::Ver;
    if (bytes[3] == 'a' && bytes[4] == 'c') return Command::VerAck;
    if (bytes[3] == 'n' && bytes[4] == 'a') return Command::VerNack;
  }
  // Any other five bytes fail here and keep the bytes received, including a right prefix with an
  // unknown tail such as "mmvex".
  return std::unexpected(VersionError{VersionError::InvalidCommand{bytes}});
}

std::string HandshakeError::to_string() const {
  return std::visit(
      overloaded{
          [](const Version_& v) { return "Version error: " + v.error.to_string(); },
          [](const InvalidCommand& c) {
            return fmt::format("Invalid command {}, expected VER ('mmver') command {}",
                               helper_common::to_string(c.command), c.version.to_string());
          },
          [](const InvalidVersion& v) {
            return fmt::format("Invalid version {}, latest available {}", v.received.to_string(),
                               v.own.to_string());
          },
      },
      kind);
}

std::string HandshakeError::debug_string() const {
  return std::visit(
      overloaded{
          [](const Version_& v) { return "Version(" + v.error.debug_string() + ")"; },
          [](const InvalidCommand& c) {
            return fmt::format("InvalidCommand({}, {})", helper_common::debug_string(c.command),
                               c.version.debug_string());
          },
          [](const InvalidVersion& v) {
            return fmt::format("InvalidVersion({}, {})", v.received.debug_string(),
                               v.own.debug_string());
          },
      },
      kind);
}

}  // namespace helper_common
