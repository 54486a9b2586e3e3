/*
 * HostClient is a thin layer over host_client::Connection: each call turns its relative limit into
 * an absolute deadline through after() and forwards to the connection. response() is the only call
 * that reads in a loop. It reads until a ResponseEnvelope arrives and files the state of each
 * notification it passes over into notes_, which notification_where searches later. request and
 * error_of build and inspect the protocol messages without touching a connection.
 */
#include "quorvel/testing/host_client.h"

#include <utility>

namespace quorvel::testing {

namespace q = quorvel::proto;

namespace {

// The deadline is measured on host_client::Clock from the moment of the call, so every limit
// counts from when a method is entered.
host_client::Clock::time_point after(std::chrono::milliseconds limit) { return host_client::Clock::now() + limit; }

}  // namespace

std::expected<HostClient, std::string> HostClient::connect(const std::filesystem::path& socket) {
  auto connection = host_client::Connection::open(socket);
  if (!connection) return std::unexpected(std::move(connection.error().text));
  return HostClient(std::move(*connection));
}

std::expected<std::string, std::string> HostClient::handshake(std::uint8_t major, std::uint8_t minor,
                                                              std::uint8_t patch) {
  // The handshake always gets 10 s, whatever limit the other calls use.
  auto answer = connection_.handshake(helper_common::Version{major, minor, patch}, after(10s));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return answer->to_string();
}

bool HostClient::send_raw(std::span<const std::uint8_t> bytes) { return connection_.send_raw(bytes); }

bool HostClient::send_raw(const std::string& bytes) {
  // Views the string's bytes as unsigned bytes without copying; the span covers exactly
  // bytes.size() bytes.
  return send_raw(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool HostClient::send_packet(std::span<const std::uint8_t> payload) { return connection_.send_packet(payload); }

bool HostClient::send(const q::ClientMessage& message) { return connection_.send(message); }

std::expected<std::vector<std::uint8_t>, std::string> HostClient::receive_packet(std::chrono::milliseconds limit) {
  return connection_.receive_packet(after(limit));
}

std::expected<q::ServerMessage, std::string> HostClient::receive(std::chrono::milliseconds limit) {
  return connection_.receive(after(limit));
}

std::expected<q::ResponseEnvelope, std::string> HostClient::response(std::chrono::milliseconds limit) {
  // One deadline covers the whole loop, so a run of notifications cannot stretch the wait beyond
  // the limit.
  const auto deadline = after(limit);
  for (;;) {
    auto message = connection_.receive(deadline);
    if (!message) return std::unexpected(message.error());
    if (auto* envelope = std::get_if<q::ResponseEnvelope>(&message->payload)) return std::move(*envelope);
    // Notifications without a state are dropped, and any other message kind is skipped without a
    // trace.
    if (auto* note = std::get_if<q::Notification>(&message->payload); note && note->state)
      notes_.push_back(*note->state);
  }
}

bool HostClient::closed_by_peer(std::chrono::milliseconds limit) {
  std::uint8_t byte;
  // Reading one byte consumes it. Getting a byte means the service sent something, and a time-out
  // means it is still open; both give false. Any other read error counts as closed.
  auto got = connection_.read_exact(std::span(&byte, 1), after(limit));
  return !got && got.error() != host_client::kTimedOut;
}

bool HostClient::silent_for(std::chrono::milliseconds quiet) { return !connection_.readable_within(quiet); }

// The header carries only the id.
q::ClientMessage request(std::string id, q::RequestEnvelope::Request body) {
  q::RequestEnvelope envelope;
  envelope.header = q::Header{std::move(id)};
  envelope.request = std::move(body);
  q::ClientMessage message;
  message.payload = std::move(envelope);
  return message;
}

std::optional<q::Error> error_of(const q::ResponseEnvelope& response) {
  if (auto* error = std::get_if<q::Error>(&response.result)) return *error;
  return std::nullopt;
}

}  // namespace quorvel::testing
