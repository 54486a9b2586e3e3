// The hidden message window of a program.
//
// Each program keeps one hidden top-level window with a message loop. The
// window agrees to the end of the user's session and logs it, and a close
// message sent to it destroys it, which ends the loop; start_event_loop then
// gives a one-shot stop signal.
//
// The window layer is our own: a window is a thread-safe message queue plus
// the window procedure below. Operating-system events reach it through the
// signal bridge (signal_bridge.h), which start_event_loop installs:
//
//   SIGTERM  -> WM_CLOSE                                   (stops the program)
//   SIGHUP   -> WM_QUERYENDSESSION, then WM_ENDSESSION with wParam 1 and the
//               log-off flag in lParam                     (logged, no stop)
//   SIGINT is not taken: it stays the program's Ctrl-C.
//
// Typical use:
//
//   auto [stop_tx, stop_rx] = helper_common::windows::make_stop_channel();
//   std::thread loop([tx = std::move(stop_tx)]() mutable {
//     (void)helper_common::windows::start_event_loop(std::move(tx));
//   });
//   ... poll(stop_rx.fd()) beside other descriptors, or stop_rx.wait() ...
//   if (stop_rx.state() != StopState::Pending) -> end in order
//
// Both a sent signal and a sender dropped unsent (window creation failed)
// make the receiver's descriptor readable; state() tells them apart. The
// receiver's descriptor works with poll/epoll and with Asio, e.g.
//   asio::posix::stream_descriptor d(executor, ::dup(stop_rx.fd()));
//   co_await d.async_wait(asio::posix::stream_descriptor::wait_read, ...);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "helper-common/io_error.h"

namespace helper_common::windows {

// Message numbers, as the system numbers them.
inline constexpr std::uint32_t WM_DESTROY = 2;
inline constexpr std::uint32_t WM_CLOSE = 16;
inline constexpr std::uint32_t WM_QUERYENDSESSION = 17;
inline constexpr std::uint32_t WM_QUIT = 18;
inline constexpr std::uint32_t WM_ENDSESSION = 22;

// lParam flag of WM_ENDSESSION: the user is logging off.
inline constexpr std::intptr_t ENDSESSION_LOGOFF = static_cast<std::intptr_t>(0x80000000u);

using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

// ---------------------------------------------------------------------------
// One-shot stop signal: a channel that carries no value. The sender either
// sends once or is dropped unsent, which closes the channel.

enum class StopState { Pending, Sent, Closed };

namespace detail {
struct StopShared;
}

class StopSender {
 public:
  StopSender() = default;  // an empty sender; send() fails
  ~StopSender();
  StopSender(StopSender&&) noexcept;
  StopSender& operator=(StopSender&&) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;

  // Sends the signal. False when the receiver is gone (nobody listens) or
  // the sender is empty; the sender is spent either way.
  bool send();

 private:
  friend std::expected<std::pair<StopSender, class StopReceiver>, IoError> try_make_stop_channel();
  explicit StopSender(std::shared_ptr<detail::StopShared> shared);
  std::shared_ptr<detail::StopShared> shared_;
};

class StopReceiver {
 public:
  StopReceiver() = default;
  ~StopReceiver();
  StopReceiver(StopReceiver&&) noexcept;
  StopReceiver& operator=(StopReceiver&&) noexcept;
  StopReceiver(const StopReceiver&) = delete;
  StopReceiver& operator=(const StopReceiver&) = delete;

  // Pending until the sender sends (Sent) or is dropped unsent (Closed).
  StopState state() const;

  // A descriptor that becomes readable, and stays readable, once the state
  // is no longer Pending. Owned by the channel: do not close or read it.
  // -1 for an empty receiver.
  int fd() const;

  // Blocks until the state is no longer Pending, and returns it.
  StopState wait() const;

 private:
  friend std::expected<std::pair<StopSender, StopReceiver>, IoError> try_make_stop_channel();
  explicit StopReceiver(std::shared_ptr<detail::StopShared> shared);
  std::shared_ptr<detail::StopShared> shared_;
};

// A new channel. Aborts only if the system cannot make an eventfd at all
// (descriptor exhaustion at start-up); see try_make_stop_channel.
std::pair<StopSender, StopReceiver> make_stop_channel();
std::expected<std::pair<StopSender, StopReceiver>, IoError> try_make_stop_channel();

// ---------------------------------------------------------------------------
// Windows.

namespace detail {
struct WindowState;
}

// The handle of a window: a thread-safe address of its queue. It stays valid
// (and harmless) after the window has been destroyed.
class WindowHandle {
 public:
  WindowHandle() = default;

  // Queues a message and returns at once. False when the window is gone.
  bool post_message(std::uint32_t msg, WParam wparam, LParam lparam) const;

  // Queues a message and waits until the window's thread has handled it;
  // returns the window procedure's result. From the window's own thread the
  // procedure is called directly. 0 when the window is gone.
  LResult send_message(std::uint32_t msg, WParam wparam, LParam lparam) const;

  // True until the window has been destroyed.
  bool is_window() const;

  explicit operator bool() const { return static_cast<bool>(state_); }
  friend bool operator==(const WindowHandle& a, const WindowHandle& b) {
    return a.state_ == b.state_;
  }

 private:
  friend struct WindowAccess;
  std::shared_ptr<detail::WindowState> state_;
};

// Posts a message to every live window of the process, as the system does
// with session and close requests. When no window lives, the messages are
// kept and delivered to the next window created. Returns the number of
// windows that got the message.
std::size_t broadcast_message(std::uint32_t msg, WParam wparam, LParam lparam);

// The window procedure:
//   WM_DESTROY         DEBUG "Got WM_DESTROY.", posts the quit message, 0
//   WM_CLOSE           DEBUG "Got WM_CLOSE.", destroys the window, default result
//   WM_QUERYENDSESSION DEBUG "System is requesting to shut down or restart.", 1
//   WM_ENDSESSION      wParam != 0: INFO "Got message to end session." {lparam}; 0
//   other              TRACE "Got unhandled Windows message." {msg}, default result
// All log events have the target helper_common::windows.
LResult window_proc(const WindowHandle& hwnd, std::uint32_t msg, WParam wparam, LParam lparam);

// Default handling: WM_CLOSE destroys the window; everything else gives 0.
LResult def_window_proc(const WindowHandle& hwnd, std::uint32_t msg, WParam wparam,
                        LParam lparam);

// Destroys the window: calls its procedure with WM_DESTROY, then refuses new
// messages and drops the queued ones. False when it was already destroyed or
// when called from a thread other than the window's own.
bool destroy_window(const WindowHandle& hwnd);

// Posts the quit message to the message loop running on the calling thread;
// does nothing on a thread that runs no loop.
void post_quit_message(int exit_code);

struct EventLoopOptions {
  // Called on the loop's thread once the window exists, before the loop runs.
  std::function<void(const WindowHandle&)> on_created;
  // Tests: make window creation fail with this error.
  std::optional<IoError> fail_creation;
};

// Creates the hidden window and runs its message loop on the calling thread
// until the quit message (post_quit_message, or a WM_QUIT posted to the
// window); then sends the stop signal (a failed send is
// ignored) and returns the handle of the destroyed window. If the window
// cannot be created, logs ERROR "Failed to create hidden window." {err},
// drops the signal unsent and returns the error without blocking.
// Run it on a thread that may block for the whole program, never on an
// event-loop thread. Calling it again creates a new window.
std::expected<WindowHandle, IoError> start_event_loop(StopSender stop,
                                                      EventLoopOptions options = {});

}  // namespace helper_common::windows
