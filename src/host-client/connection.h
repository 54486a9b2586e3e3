// The host's side of the service's local socket, with blocking calls that
// give up at a deadline instead of hanging. Our own tools (quorvel-cli) and
// the end-to-end tests speak to the service through it.
//
//   auto connection = host_client::Connection::open(host_client::default_socket_path().value());
//   auto answer = connection->handshake({1, 0, 0}, deadline);  // "mmver" 1.0.0 -> "mmvac" 1.0.0
//   connection->send(message);                                // one framed quorvel.ClientMessage
//   auto reply = connection->receive(deadline);               // the next quorvel.ServerMessage
//
// Failures are values: a text that says what happened ("closed" when the
// service ended the connection, "timed out" when the deadline passed). A
// receive that times out half-way through a packet leaves the stream out of
// step; callers give up on the connection then.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helper-common/version.h"
#include "proto/quorvel.h"

namespace host_client {

using Clock = std::chrono::steady_clock;
// A deadline that never passes.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// The prefix of the service socket's name.
inline constexpr std::string_view kSocketPrefix = "zq_mm";

inline constexpr std::string_view kTimedOut = "timed out";
inline constexpr std::string_view kClosed = "closed";

// Why a connection could not be made: the system's error number and its text.
struct OpenError {
  int error_number = 0;
  std::string text;
  // No service listens there: no socket file, or nobody accepts on it.
  bool no_service() const;
};

// The service's answer to "mmver": its command ("mmvac" accepted, "mmvna"
// refused) and version.
struct HandshakeAnswer {
  std::string command;
  helper_common::Version version;
  bool accepted() const { return command == "mmvac"; }
  std::string to_string() const;  // "mmvac 1.0.0"
};

class Connection {
 public:
  static std::expected<Connection, OpenError> open(const std::filesystem::path& socket);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Sends "mmver" with the version and reads the 8-byte answer.
  std::expected<HandshakeAnswer, std::string> handshake(const helper_common::Version& version,
                                                        Clock::time_point deadline);

  bool send_raw(std::span<const std::uint8_t> bytes);
  bool send_packet(std::span<const std::uint8_t> payload);  // one packet with this payload
  bool send(const quorvel::proto::ClientMessage& message);

  // The next packet's payload; a length above the packet limit is an error.
  std::expected<std::vector<std::uint8_t>, std::string> receive_packet(Clock::time_point deadline);
  std::expected<quorvel::proto::ServerMessage, std::string> receive(Clock::time_point deadline);

  // Reads exactly data.size() bytes.
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> data, Clock::time_point deadline);
  // True when something (or the end of the stream) can be read within the limit.
  bool readable_within(std::chrono::milliseconds limit) const;

  int fd() const { return fd_; }
  void close();

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Where this user's service listens, as the service itself chooses it
// ($XDG_RUNTIME_DIR when usable, else /tmp/zq_mm-<uid>). Looks the folder up
// and creates nothing.
std::expected<std::filesystem::path, std::string> default_socket_path();

}  // namespace host_client
