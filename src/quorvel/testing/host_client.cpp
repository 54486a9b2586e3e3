#include "quorvel/testing/host_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "helper-common/packet.h"
#include "proto/wire.h"

namespace quorvel::testing {

namespace q = quorvel::proto;

std::expected<HostClient, std::string> HostClient::connect(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof(address.sun_path)) {
    ::close(fd);
    return std::unexpected(std::string("socket path too long"));
  }
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    std::string text = std::strerror(errno);
    ::close(fd);
    return std::unexpected(std::move(text));
  }
  return HostClient(fd);
}

HostClient::HostClient(HostClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), notes_(std::move(other.notes_)) {}

HostClient& HostClient::operator=(HostClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    notes_ = std::move(other.notes_);
  }
  return *this;
}

HostClient::~HostClient() { close(); }

void HostClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::string, std::string> HostClient::handshake(std::uint8_t major, std::uint8_t minor,
                                                              std::uint8_t patch) {
  std::string hello = "mmver";
  hello.push_back(static_cast<char>(major));
  hello.push_back(static_cast<char>(minor));
  hello.push_back(static_cast<char>(patch));
  if (!send_raw(hello)) return std::unexpected(std::string("send failed"));
  std::uint8_t answer[8];
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  if (auto got = read_exact(answer, sizeof answer, deadline); !got) return std::unexpected(got.error());
  std::string text(reinterpret_cast<const char*>(answer), 5);
  text += " " + std::to_string(answer[5]) + "." + std::to_string(answer[6]) + "." + std::to_string(answer[7]);
  return text;
}

bool HostClient::send_raw(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool HostClient::send_raw(const std::string& bytes) {
  return send_raw(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool HostClient::send_packet(std::span<const std::uint8_t> payload) {
  const helper_common::PacketHeader header = helper_common::encode_packet_header(payload.size());
  std::vector<std::uint8_t> packet(header.begin(), header.end());
  packet.insert(packet.end(), payload.begin(), payload.end());
  return send_raw(packet);
}

bool HostClient::send(const q::ClientMessage& message) {
  const zq::wire::Bytes bytes = zq::wire::encode(message);
  return send_packet(bytes);
}

std::expected<void, std::string> HostClient::read_exact(std::uint8_t* data, std::size_t n,
                                                        std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("timed out"));
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) return std::unexpected(std::string("timed out"));
    const ssize_t got = ::recv(fd_, data, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return std::unexpected(std::string("closed"));
    if (got < 0) return std::unexpected(std::string(std::strerror(errno)));
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> HostClient::receive_packet(
    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  helper_common::PacketHeader header{};
  if (auto got = read_exact(header.data(), header.size(), deadline); !got)
    return std::unexpected(got.error());
  const std::uint64_t length = helper_common::decode_packet_header(header);
  if (length > helper_common::kMaxPacketSize)
    return std::unexpected("packet of " + std::to_string(length) + " bytes");
  std::vector<std::uint8_t> payload(length);
  if (auto got = read_exact(payload.data(), payload.size(), deadline); !got)
    return std::unexpected(got.error());
  return payload;
}

std::expected<q::ServerMessage, std::string> HostClient::receive(std::chrono::milliseconds limit) {
  auto payload = receive_packet(limit);
  if (!payload) return std::unexpected(payload.error());
  auto message = zq::wire::decode<q::ServerMessage>(*payload);
  if (!message) return std::unexpected(message.error().to_string());
  return std::move(*message);
}

std::expected<q::ResponseEnvelope, std::string> HostClient::response(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = receive(left);
    if (!message) return std::unexpected(message.error());
    if (auto* envelope = std::get_if<q::ResponseEnvelope>(&message->payload)) return std::move(*envelope);
    if (auto* note = std::get_if<q::Notification>(&message->payload); note && note->state)
      notes_.push_back(*note->state);
  }
}

bool HostClient::closed_by_peer(std::chrono::milliseconds limit) {
  std::uint8_t byte;
  auto got = read_exact(&byte, 1, std::chrono::steady_clock::now() + limit);
  return !got && got.error() != "timed out";
}

bool HostClient::silent_for(std::chrono::milliseconds quiet) {
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(quiet.count())) == 0;
}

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
