// The socket server: the only way in for a host.
//
// Server::create makes the service's Unix socket (see docs/platform.md):
//
//   1. the socket's path: $XDG_RUNTIME_DIR/zq_mm_<user>.sock, or the private
//      fallback folder;
//   2. an exclusive flock on "<socket>.lock" beside it: a second service of
//      the same user stops here and changes nothing;
//   3. a socket file left behind by an earlier run is removed, and only when
//      it is a socket;
//   4. bind, chmod 0600, then listen: no host can connect before the mode
//      is set.
//
// Server::run then accepts hosts until accepting fails for good. Each
// accepted socket is checked with SO_PEERCRED (a peer of another uid is
// closed without a byte and logged at WARN), then a handshake task of its own
// reads exactly the 8 handshake bytes and answers them (exchange_versions);
// a compatible host's socket is split into a read half and a write half and
// handed to `on_connect`, which starts its Connection. Accept failures are
// sorted: transient ones (EINTR, ECONNABORTED, EPROTO, EAGAIN) are retried
// at once, resource shortages (EMFILE, ENFILE, ENOBUFS, ENOMEM) after a WARN
// and a short pause; any other failure ends run().
//
// Log events have the target quorvel::server.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "helper-common/version.h"
#include "quorvel/server/error.h"

namespace quorvel::server {

using Socket = asio::local::stream_protocol::socket;

// The service's own handshake version, sent in every answer.
inline constexpr helper_common::Version kServiceVersion{1, 0, 0};

// A host is compatible when its major is 1 and its minor 0; the patch is not
// compared.
bool compatible(const helper_common::Version& host) noexcept;

// Receives both halves of a socket whose host passed the handshake.
using OnConnect = std::function<void(Socket read_half, Socket write_half)>;

// How long the accept loop rests after a resource shortage.
inline constexpr std::chrono::milliseconds kShortagePause{100};

class Server {
 public:
  // Steps 1 to 4 above for the socket of `prefix` ("zq_mm"). Pipe when the
  // path cannot be formed, IO when the lock, the socket or its mode fail.
  static std::expected<Server, ServerError> create(std::string_view prefix);
  // Steps 2 to 4 for a given socket path.
  static std::expected<Server, ServerError> create_at(std::filesystem::path socket_path);

  Server(Server&& other) noexcept;
  Server& operator=(Server&&) = delete;
  // Removes the socket file (we hold the lock) and releases the lock.
  ~Server();

  const std::filesystem::path& path() const { return path_; }

  // Accepts hosts on `executor` until accepting fails for good. Cancelled
  // (the service stops for another reason), it ends quietly. The listening
  // socket is closed when run() ends.
  asio::awaitable<void> run(asio::any_io_executor executor, OnConnect on_connect);

 private:
  Server(std::filesystem::path path, int lock_fd, int listen_fd)
      : path_(std::move(path)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}

  std::filesystem::path path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

// The handshake of one accepted socket: reads 8 bytes, answers, and hands a
// compatible host's socket to `on_connect`. Failures are logged here.
asio::awaitable<void> exchange_versions(Socket socket, OnConnect on_connect);

}  // namespace quorvel::server
