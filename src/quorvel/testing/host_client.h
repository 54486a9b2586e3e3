// A host of our own for tests and benchmarks: speaks the service's socket
// protocol (handshake, framed ClientMessage out, framed ServerMessage in)
// with blocking calls that give up after a time limit instead of hanging
// (host_client::Connection), and keeps the notifications it passes over.
//
//   HostClient host = HostClient::connect(socket_path).value();
//   host.handshake();                                      // "mmver" 1.0.0 -> "mmvac"
//   host.send(request("id-1", quorvel::proto::Start{...}));
//   quorvel::proto::ServerMessage reply = host.receive().value();
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host-client/connection.h"
#include "proto/quorvel.h"

namespace quorvel::testing {

using namespace std::chrono_literals;

class HostClient {
 public:
  static std::expected<HostClient, std::string> connect(const std::filesystem::path& socket);
  HostClient(HostClient&& other) noexcept = default;
  HostClient& operator=(HostClient&& other) noexcept = default;
  ~HostClient() = default;

  // Sends "mmver" with the version and reads the 8-byte answer; the answer's
  // text ("mmvac", "mmvna") and version bytes, or an error text.
  std::expected<std::string, std::string> handshake(std::uint8_t major = 1, std::uint8_t minor = 0,
                                                    std::uint8_t patch = 0);

  bool send_raw(std::span<const std::uint8_t> bytes);
  bool send_raw(const std::string& bytes);
  // One packet with the given payload.
  bool send_packet(std::span<const std::uint8_t> payload);
  bool send(const quorvel::proto::ClientMessage& message);

  // The next packet's payload, or an error text ("closed", "timed out", ...).
  std::expected<std::vector<std::uint8_t>, std::string> receive_packet(
      std::chrono::milliseconds limit = 20s);
  std::expected<quorvel::proto::ServerMessage, std::string> receive(
      std::chrono::milliseconds limit = 20s);
  // The next response, passing over notifications (kept for notifications()).
  std::expected<quorvel::proto::ResponseEnvelope, std::string> response(
      std::chrono::milliseconds limit = 20s);
  // Reads until a notification arrives whose state matches `pick` (every
  // notification read is kept in notifications()).
  template <typename Pick>
  std::optional<quorvel::proto::MediaReferenceState> notification_where(
      Pick pick, std::chrono::milliseconds limit = 30s);

  // True when the service closed the connection (reads end) within the limit
  // and sent nothing meanwhile.
  bool closed_by_peer(std::chrono::milliseconds limit = 10s);
  // True when nothing arrives within `quiet`.
  bool silent_for(std::chrono::milliseconds quiet);

  const std::vector<quorvel::proto::MediaReferenceState>& notifications() const { return notes_; }
  std::vector<quorvel::proto::MediaReferenceState>& notifications() { return notes_; }
  int fd() const { return connection_.fd(); }
  void close() { connection_.close(); }

 private:
  explicit HostClient(host_client::Connection connection) : connection_(std::move(connection)) {}

  host_client::Connection connection_;
  std::vector<quorvel::proto::MediaReferenceState> notes_;
};

// A ClientMessage with a header and one request.
quorvel::proto::ClientMessage request(std::string id, quorvel::proto::RequestEnvelope::Request body);
// The error of a response, if it carries one.
std::optional<quorvel::proto::Error> error_of(const quorvel::proto::ResponseEnvelope& response);

template <typename Pick>
std::optional<quorvel::proto::MediaReferenceState> HostClient::notification_where(
    Pick pick, std::chrono::milliseconds limit) {
  for (const auto& state : notes_)
    if (pick(state)) return state;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = receive(left);
    if (!message) return std::nullopt;
    if (auto* note = std::get_if<quorvel::proto::Notification>(&message->payload); note && note->state) {
      notes_.push_back(*note->state);
      if (pick(*note->state)) return *note->state;
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::testing
