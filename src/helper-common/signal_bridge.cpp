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

// Runs until the write end is closed (only when the installation fails).
void bridge_thread(int read_fd) {
  // This thread can always take the bridged signals, even when the thread
  // that installed the bridge had them blocked: a signal blocked in every
  // thread would stay pending for good.
  sigset_t bridged;
  sigemptyset(&bridged);
  sigaddset(&bridged, SIGTERM);
  sigaddset(&bridged, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &bridged, nullptr);
  for (;;) {
    unsigned char bytes[64];
    const ssize_t n = ::read(read_fd, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) post_signal_messages(bytes[i]);
  }
  ::close(read_fd);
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
  struct sigaction old_term {};
  const bool term_set = ::sigaction(SIGTERM, &action, &old_term) == 0;
  if (!term_set || ::sigaction(SIGHUP, &action, nullptr) != 0) {
    // Undo what took effect; closing the write end ends the bridge's thread.
    const int error = errno;
    if (term_set) ::sigaction(SIGTERM, &old_term, nullptr);
    g_signal_fd = -1;
    ::close(fds[1]);
    return std::unexpected(IoError::from_errno(error));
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
