/*
 * Runs the per-user Unix socket server. create() names the socket, takes an exclusive flock on
 * "<socket>.lock" so that only one instance serves a socket, removes a stale socket file and
 * listens on a socket readable only by its owner. run() accepts in a loop on the asio executor,
 * refuses peers of other users and starts a detached version handshake for each accepted
 * connection. exchange_versions() expects a Ver command, answers VerAck or VerNack, and after a
 * compatible version splits the socket into read and write halves handed to `on_connect`. Only the
 * lock holder unlinks the socket file when the Server is destroyed.
 */
#include "quorvel/server/server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "helper-common/pipe_name.h"
#include "zqlog/log.h"

namespace quorvel::server {

namespace hc = helper_common;

namespace {

constexpr std::string_view kTarget = "quorvel::server";

std::unexpected<ServerError> io_failure(int error_number) {
  return std::unexpected(ServerError{ServerError::IO{hc::IoError::from_errno(error_number)}});
}

void close_fd(int& fd) {
  // Resetting to -1 means a second call closes nothing.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The lock of the first instance: held as long as the descriptor is open.
std::expected<int, ServerError> take_lock(const std::filesystem::path& lock_path) {
  // O_NOFOLLOW refuses a link at the lock path; LOCK_NB makes a lock held elsewhere fail with
  // EWOULDBLOCK instead of waiting, while EINTR is retried.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return io_failure(errno);
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // errno is saved first, since close() could change it.
    const int error_number = errno;
    ::close(fd);
    return io_failure(error_number);
  }
  return fd;
}

// A socket file left by an earlier run is removed; anything else at that
// path is left alone (bind then fails with EADDRINUSE).
void remove_stale_socket(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
}

std::expected<int, ServerError> listen_at(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path and its terminating NUL must fit in sun_path, so a path of sizeof(sun_path)
  // characters or more is refused.
  if (text.size() >= sizeof(address.sun_path)) return io_failure(ENAMETOOLONG);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return io_failure(errno);
  // chmod right after bind limits the socket file to its owner; whichever of the three steps
  // fails, its errno is reported and the socket is closed.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int error_number = errno;
    close_fd(fd);
    return io_failure(error_number);
  }
  return fd;
}

enum class AcceptFailure { Retry, Shortage, Fatal };

// Retry covers failures of one connection attempt, or no pending connection; Shortage covers
// running out of descriptors or memory, answered by a pause; anything else stops the server.
AcceptFailure classify(int error_number) {
  switch (error_number) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EAGAIN:
      return AcceptFailure::Retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::Shortage;
    default:
      return AcceptFailure::Fatal;
  }
}

// True when the peer runs as our own user.
bool peer_is_ours(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  // SO_PEERCRED gives the credentials the peer had when it connected.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    ZQ_WARN(kTarget, "Refused a connection whose peer cannot be identified.",
            {"err", hc::IoError::from_errno(errno).to_string()});
    return false;
  }
  if (credentials.uid == ::geteuid()) return true;
  ZQ_WARN(kTarget, "Refused a connection of another user.", {"uid", credentials.uid},
          {"pid", credentials.pid});
  return false;
}

void log_handshake_failure(const hc::HandshakeError& error) {
  ZQ_ERROR(kTarget, "Error exchanging versions on connection initialization.",
           {"err", error.to_string()});
}

}  // namespace

// Only exactly 1.0 passes, so a host at 1.1 or 2.0 gets VerNack.
bool compatible(const hc::Version& host) noexcept { return host.major == 1 && host.minor == 0; }

std::expected<Server, ServerError> Server::create(std::string_view prefix) {
  std::expected<std::filesystem::path, hc::IoError> path = hc::pipe_socket_name(prefix);
  // A name that cannot be formed becomes the Pipe variant; any later failure is IO.
  if (!path) return std::unexpected(ServerError{ServerError::Pipe{std::move(path.error())}});
  return create_at(std::move(*path));
}

std::expected<Server, ServerError> Server::create_at(std::filesystem::path socket_path) {
  std::filesystem::path lock_path = socket_path;
  // Appending keeps the whole socket name, so "x.sock" locks "x.sock.lock".
  lock_path += ".lock";
  std::expected<int, ServerError> lock = take_lock(lock_path);
  if (!lock) {
    const auto* io = std::get_if<ServerError::IO>(&lock.error().kind);
    // EWOULDBLOCK can come only from flock, so this means another instance holds the lock.
    if (io && io->error.os_error == EWOULDBLOCK)
      ZQ_ERROR(kTarget, "Another quorvel already serves this user at this socket.",
               {"socket", socket_path.string()});
    return std::unexpected(std::move(lock.error()));
  }
  // Done after the lock is taken, so a running instance's socket is never removed by a second one.
  remove_stale_socket(socket_path);
  std::expected<int, ServerError> listener = listen_at(socket_path);
  if (!listener) {
    ::close(*lock);
    return std::unexpected(std::move(listener.error()));
  }
  ZQ_INFO(kTarget, "Server running with named pipe.", {"name", socket_path.string()});
  return Server(std::move(socket_path), *lock, *listener);
}

Server::Server(Server&& other) noexcept
    : path_(std::move(other.path_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)) {}

Server::~Server() {
  if (lock_fd_ < 0) return;
  // Only the lock holder may touch the socket file.
  ::unlink(path_.c_str());
  // listen_fd_ is already -1 once run() has taken it, and close_fd() then skips it.
  close_fd(listen_fd_);
  close_fd(lock_fd_);
}

asio::awaitable<void> Server::run(asio::any_io_executor executor, OnConnect on_connect) {
  ZQ_INFO(kTarget, "Server started");
  if (listen_fd_ < 0) co_return;
  // run() takes ownership of the listening descriptor, so a second call returns at once and the
  // destructor no longer closes it.
  asio::posix::stream_descriptor listener(executor, std::exchange(listen_fd_, -1));
  asio::steady_timer pause(executor);
  ZQ_INFO(kTarget, "!!!!!Started listening!!!!!");
  for (;;) {
    // The listener is non-blocking, so a call with nothing pending fails with EAGAIN and the loop
    // then waits for it to become readable.
    const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error_number = errno;
      const AcceptFailure failure = classify(error_number);
      if (failure == AcceptFailure::Fatal) {
        ZQ_ERROR(kTarget, "Server received error. Stopping.",
                 {"err", hc::IoError::from_errno(error_number).to_string()});
        break;
      }
      // For EINTR, ECONNABORTED and EPROTO nothing is awaited, `ec` stays clear and accept is
      // tried again at once.
      std::error_code ec;
      if (failure == AcceptFailure::Shortage) {
        ZQ_WARN(kTarget, "Server is short of resources to accept a connection; retrying shortly.",
                {"err", hc::IoError::from_errno(error_number).to_string()});
        pause.expires_after(kShortagePause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      } else if (error_number == EAGAIN) {
        co_await listener.async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) continue;
      // Cancelling the timer or the wait, as when the executor's service stops, ends run() without
      // logging an error.
      if (ec == asio::error::operation_aborted) co_return;  // the service stops
      ZQ_ERROR(kTarget, "Server received error. Stopping.", {"err", hc::io_error_from(ec).to_string()});
      break;
    }
    if (!peer_is_ours(fd)) {
      ::close(fd);
      continue;
    }
    ZQ_INFO(kTarget, "InitConnection");
    Socket socket(executor);
    std::error_code ec;
    // When assign fails the socket does not own `fd`, so it is closed by hand.
    socket.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    // Detached, so a slow handshake never holds up accepting the next connection.
    asio::co_spawn(executor, exchange_versions(std::move(socket), on_connect), asio::detached);
  }
  ZQ_INFO(kTarget, "!@!!!finished!!@1");
}

asio::awaitable<void> exchange_versions(Socket socket, OnConnect on_connect) {
  // The first message must be a Ver command; a read error or any other command ends the
  // connection.
  std::expected<hc::CommandMessage, hc::VersionError> received = co_await hc::read_command(socket);
  if (!received) {
    log_handshake_failure(hc::HandshakeError{hc::HandshakeError::Version_{std::move(received.error())}});
    co_return;
  }
  if (received->command != hc::Command::Ver) {
    log_handshake_failure(
        hc::HandshakeError{hc::HandshakeError::InvalidCommand{received->command, received->version}});
    co_return;
  }
  // The answer is sent even for an incompatible version, and only then is that failure logged.
  const bool accepted = compatible(received->version);
  const hc::Command answer = accepted ? hc::Command::VerAck : hc::Command::VerNack;
  std::expected<void, hc::VersionError> sent = co_await hc::write_command(socket, answer, kServiceVersion);
  if (!sent) {
    log_handshake_failure(hc::HandshakeError{hc::HandshakeError::Version_{std::move(sent.error())}});
    co_return;
  }
  if (!accepted) {
    log_handshake_failure(
        hc::HandshakeError{hc::HandshakeError::InvalidVersion{received->version, kServiceVersion}});
    co_return;
  }
  // Two halves on two descriptors of one socket: the Connection reads, its
  // Writer writes, and the socket closes when both have let go.
  const int write_fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (write_fd < 0) {
    log_handshake_failure(hc::HandshakeError{hc::HandshakeError::Version_{
        hc::VersionError{hc::VersionError::Io{hc::IoError::from_errno(errno)}}}});
    co_return;
  }
  // The write half is bound to the coroutine's own executor.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Socket write_half(executor);
  std::error_code ec;
  write_half.assign(asio::local::stream_protocol(), write_fd, ec);
  if (ec) {
    ::close(write_fd);
    co_return;
  }
  // Both halves are moved into the callback, which owns them from here on.
  on_connect(std::move(socket), std::move(write_half));
  ZQ_INFO(kTarget, "New connection accepted.", {"version", kServiceVersion.to_string()});
}

}  // namespace quorvel::server
