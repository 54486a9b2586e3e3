#include "helper-common/signal_bridge.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "helper-common/windows.h"

namespace helper_common::windows {
namespace {

// The write end of the self-pipe, read by the handler.
volatile sig_atomic_t g_signal_fd = -1;

extern "C" void on_bridged_signal(int signal_number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  // A full pipe loses the signal; the pipe holds thousands before that.
  [[maybe_unused]] ssize_t n = ::write(g_signal_fd, &byte, 1);
  errno = saved;
}

void bridge_thread(int read_fd) {
  for (;;) {
    unsigned char bytes[64];
    const ssize_t n = ::read(read_fd, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) post_signal_messages(bytes[i]);
  }
}

std::expected<void, IoError> install_once() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(IoError::from_errno(error));
  }
  try {
    std::thread(bridge_thread, fds[0]).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(IoError::from_error_code(e.code()));
  }
  g_signal_fd = fds[1];

  struct sigaction action {};
  action.sa_handler = on_bridged_signal;
  // Each handler blocks the other bridged signal, so that signals reach the
  // pipe in the order in which they are delivered.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGTERM, SIGHUP}) {
    if (::sigaction(signal_number, &action, nullptr) != 0)
      return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

std::expected<void, IoError> install_signal_bridge() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (installed) return {};
  auto result = install_once();
  if (result) installed = true;
  return result;
}

bool post_signal_messages(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      broadcast_message(WM_CLOSE, 0, 0);
      return true;
    case SIGHUP:
      broadcast_message(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
      broadcast_message(WM_ENDSESSION, 1, ENDSESSION_LOGOFF);
      return true;
    default:
      return false;
  }
}

}  // namespace helper_common::windows
