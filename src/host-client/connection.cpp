/*
 * Implements the client end of the service's Unix stream socket. open connects, handshake trades
 * fixed-size version messages, and send and receive frame quorvel messages as header-prefixed
 * packets. Every read goes through read_exact, which polls against a steady-clock deadline, so a
 * receive either fills its buffer or fails with a text. A Connection alone owns its descriptor:
 * moves hand it over and leave -1 behind, and close may be called repeatedly.
 */
#include "host-client/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "helper-common/packet.h"
#include "helper-common/pipe_name.h"
#include "proto/wire.h"

namespace host_client {

namespace q = quorvel::proto;

namespace {

// Milliseconds left for poll: -1 waits without end.
int poll_limit(Clock::time_point deadline) {
  // kNoDeadline maps to -1 so that poll waits without end.
  if (deadline == kNoDeadline) return -1;
  // Rounded up, so a deadline 0.4 ms away gives 1 rather than 0 and poll still waits. The clamp to
  // 0 through one day keeps the value non-negative and within int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

}  // namespace

bool OpenError::no_service() const { return error_number == ENOENT || error_number == ECONNREFUSED; }

std::string HandshakeAnswer::to_string() const {
  return command + " " + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.patch);
}

std::expected<Connection, OpenError> Connection::open(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(OpenError{errno, std::strerror(errno)});
  // Wrapped immediately so that any early return below closes the descriptor through the
  // destructor.
  Connection connection(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Uses >= because the memcpy also copies the terminating NUL, which needs one spare byte.
  if (socket.native().size() >= sizeof(address.sun_path))
    return std::unexpected(OpenError{ENAMETOOLONG, "socket path too long"});
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    return std::unexpected(OpenError{errno, std::strerror(errno)});
  return connection;
}

Connection::Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // A self-move must not close the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<HandshakeAnswer, std::string> Connection::handshake(const helper_common::Version& version,
                                                                  Clock::time_point deadline) {
  const helper_common::VersionMessage hello = helper_common::encode_command(helper_common::Command::Ver, version);
  if (!send_raw(hello)) return std::unexpected(std::string("send failed"));
  helper_common::VersionMessage answer{};
  if (auto got = read_exact(answer, deadline); !got) return std::unexpected(got.error());
  // Bytes 0 to 4 of the answer are the command text, and bytes 5 to 7 are the major, minor and
  // patch numbers.
  return HandshakeAnswer{std::string(reinterpret_cast<const char*>(answer.data()), 5),
                         helper_common::Version{answer[5], answer[6], answer[7]}};
}

bool Connection::send_raw(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an error return instead of SIGPIPE. A short send loops
    // with the rest of the span.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes sent also counts as failure, so the loop cannot spin.
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool Connection::send_packet(std::span<const std::uint8_t> payload) {
  const helper_common::PacketHeader header = helper_common::encode_packet_header(payload.size());
  // Header and payload are joined in one buffer and sent by a single send_raw call.
  std::vector<std::uint8_t> packet(header.begin(), header.end());
  packet.insert(packet.end(), payload.begin(), payload.end());
  return send_raw(packet);
}

bool Connection::send(const q::ClientMessage& message) {
  const zq::wire::Bytes bytes = zq::wire::encode(message);
  return send_packet(bytes);
}

std::expected<void, std::string> Connection::read_exact(std::span<std::uint8_t> data, Clock::time_point deadline) {
  while (!data.empty()) {
    // The deadline is also checked between chunks, so a peer that trickles bytes cannot stretch
    // the read past it.
    if (deadline != kNoDeadline && Clock::now() >= deadline) return std::unexpected(std::string(kTimedOut));
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, poll_limit(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (polled == 0) return std::unexpected(std::string(kTimedOut));
    const ssize_t got = ::recv(fd_, data.data(), data.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    // recv returning 0 means the service shut the stream down.
    if (got == 0) return std::unexpected(std::string(kClosed));
    if (got < 0) return std::unexpected(std::string(std::strerror(errno)));
    data = data.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

bool Connection::readable_within(std::chrono::milliseconds limit) const {
  pollfd ready{fd_, POLLIN, 0};
  // Poll also reports a hung-up peer as ready, so the end of the stream counts as readable.
  return ::poll(&ready, 1, static_cast<int>(limit.count())) != 0;
}

std::expected<std::vector<std::uint8_t>, std::string> Connection::receive_packet(Clock::time_point deadline) {
  helper_common::PacketHeader header{};
  if (auto got = read_exact(header, deadline); !got) return std::unexpected(got.error());
  const std::uint64_t length = helper_common::decode_packet_header(header);
  // The length is checked before allocating, so a corrupt header cannot demand a huge buffer.
  if (length > helper_common::kMaxPacketSize)
    return std::unexpected("packet of " + std::to_string(length) + " bytes");
  // For a zero length the vector is empty and read_exact returns at once.
  std::vector<std::uint8_t> payload(length);
  if (auto got = read_exact(payload, deadline); !got) return std::unexpected(got.error());
  return payload;
}

std::expected<q::ServerMessage, std::string> Connection::receive(Clock::time_point deadline) {
  auto payload = receive_packet(deadline);
  if (!payload) return std::unexpected(payload.error());
  auto message = zq::wire::decode<q::ServerMessage>(*payload);
  if (!message) return std::unexpected(message.error().to_string());
  return std::move(*message);
}

std::expected<std::filesystem::path, std::string> default_socket_path() {
  auto path = helper_common::socket_location(kSocketPrefix);
  if (!path) return std::unexpected(path.error().to_string());
  return std::move(*path);
}

}  // namespace host_client
