/*
 * Models a window message loop on Linux. A window is a shared WindowState with a queue;
 * start_event_loop runs it on the creating thread and hands each message from get_message to
 * window_proc until a quit is due. Posts, broadcasts and cross-thread sends enqueue into that
 * state, and a send waits on a promise that the loop, or finish_window with 0, fulfils. A registry
 * of weak pointers lets broadcast_message reach live windows and keeps a few messages while none
 * exists. An eventfd stop channel then reports to its receiver whether the loop ended or the
 * sender was dropped.
 */
#include "helper-common/windows.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "helper-common/signal_bridge.h"
#include "zqlog/log.h"

namespace helper_common::windows {

constexpr std::string_view kTarget = "helper_common::windows";

// ---------------------------------------------------------------------------
// Stop channel.

namespace detail {

// Shared by the sender and receiver made together in try_make_stop_channel. It owns the eventfd
// and closes it when the last owner releases it.
struct StopShared {
  explicit StopShared(int event_fd) : fd(event_fd) {}
  ~StopShared() { ::close(fd); }
  StopShared(const StopShared&) = delete;
  StopShared& operator=(const StopShared&) = delete;

  // Moves from Pending to `to` once; false when already settled.
  bool settle(StopState to) {
    std::lock_guard lock(mutex);
    // The mutex makes settle a compare-and-set: whichever of Sent and Closed arrives first wins,
    // and later calls change nothing.
    if (state != StopState::Pending) return false;
    state = to;
    const std::uint64_t one = 1;
    // Cannot fail: the counter is written once and never overflows.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    return true;
  }

  const int fd;
  mutable std::mutex mutex;
  StopState state = StopState::Pending;
  // Cleared when the receiver is destroyed or assigned over, so send can report whether anyone
  // still listens.
  bool receiver_alive = true;
};

}  // namespace detail

StopSender::StopSender(std::shared_ptr<detail::StopShared> shared) : shared_(std::move(shared)) {}
StopSender::StopSender(StopSender&&) noexcept = default;
StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    // A sender that is assigned over while it still holds a channel settles that channel as
    // Closed, as its destructor would.
    if (shared_) shared_->settle(StopState::Closed);
    shared_ = std::move(other.shared_);
  }
  return *this;
}
StopSender::~StopSender() {
  if (shared_) shared_->settle(StopState::Closed);
}

bool StopSender::send() {
  // Moving the pointer out makes send one-shot. A second send finds no channel and returns false,
  // and the destructor then leaves the channel alone.
  auto shared = std::move(shared_);
  if (!shared || !shared->settle(StopState::Sent)) return false;
  std::lock_guard lock(shared->mutex);
  // True only when this call settled the channel as Sent and the receiver still existed. The
  // eventfd was signalled in settle either way.
  return shared->receiver_alive;
}

StopReceiver::StopReceiver(std::shared_ptr<detail::StopShared> shared)
    : shared_(std::move(shared)) {}
StopReceiver::StopReceiver(StopReceiver&&) noexcept = default;
StopReceiver& StopReceiver::operator=(StopReceiver&& other) noexcept {
  if (this != &other) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
    }
    shared_ = std::move(other.shared_);
  }
  return *this;
}
StopReceiver::~StopReceiver() {
  if (shared_) {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
  }
}

// A moved-from receiver reports Closed.
StopState StopReceiver::state() const {
  if (!shared_) return StopState::Closed;
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

// Returns -1 when moved-from. Otherwise it returns the eventfd, which becomes readable once the
// channel settles, so it can join an external poll.
int StopReceiver::fd() const { return shared_ ? shared_->fd : -1; }

StopState StopReceiver::wait() const {
  if (!shared_) return StopState::Closed;
  pollfd p{shared_->fd, POLLIN, 0};
  // Waits with no timeout until the eventfd is readable and retries when a signal interrupts the
  // poll. Any other poll error falls through to reading the state.
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  return state();
}

std::expected<std::pair<StopSender, StopReceiver>, IoError> try_make_stop_channel() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto shared = std::make_shared<detail::StopShared>(fd);
  return std::pair<StopSender, StopReceiver>{StopSender(shared), StopReceiver(shared)};
}

std::pair<StopSender, StopReceiver> make_stop_channel() {
  auto channel = try_make_stop_channel();
  // Aborts the process if the eventfd cannot be created; try_make_stop_channel returns the error
  // instead.
  if (!channel) std::abort();
  return std::move(*channel);
}

// ---------------------------------------------------------------------------
// Windows and their queues.

namespace detail {

struct QueuedMessage {
  std::uint32_t msg;
  WParam wparam;
  LParam lparam;
  // Set only by send_message from another thread. The loop fulfils it with window_proc's result,
  // or answer_dropped fulfils it with 0 when the window dies first.
  std::shared_ptr<std::promise<LResult>> reply;  // set for sent messages
};

// destroying marks a teardown under way and blocks a second destroy_window. destroyed makes
// enqueue refuse messages. quit makes get_message return false once the queue is empty.
struct WindowState {
  std::thread::id owner;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<QueuedMessage> queue;
  bool destroying = false;
  bool destroyed = false;
  bool quit = false;
};

}  // namespace detail

// Builds WindowHandles and reads their state_ pointer for the code in this file.
struct WindowAccess {
  static WindowHandle make(std::shared_ptr<detail::WindowState> state) {
    WindowHandle handle;
    handle.state_ = std::move(state);
    return handle;
  }
  static const std::shared_ptr<detail::WindowState>& state(const WindowHandle& handle) {
    return handle.state_;
  }
};

namespace {

struct PendingMessage {
  std::uint32_t msg;
  WParam wparam;
  LParam lparam;
};

// Kept for a process without a window; a few suffice to carry a close or a
// session end to the next window.
constexpr std::size_t kMaxPendingMessages = 16;

// Every live window of the process.
struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<detail::WindowState>> windows;
  // Broadcasts that found no window, at most kMaxPendingMessages, replayed to the next window
  // registered.
  std::deque<PendingMessage> pending;
};

Registry& registry() {
  // Never deleted, so threads still running at process exit never touch a destroyed registry.
  static Registry* instance = new Registry;  // outlives every thread
  return *instance;
}

// The window whose loop runs on this thread, for post_quit_message.
thread_local detail::WindowState* t_loop = nullptr;

// Returns false once the window is destroyed. A post is then refused, and a send returns 0 instead
// of waiting forever.
bool enqueue(detail::WindowState& state, detail::QueuedMessage message) {
  {
    std::lock_guard lock(state.mutex);
    if (state.destroyed) return false;
    state.queue.push_back(std::move(message));
  }
  state.ready.notify_one();
  return true;
}

// Answers each dropped sent message with 0, so no caller stays blocked on its future.
void answer_dropped(std::deque<detail::QueuedMessage>& dropped) {
  for (auto& message : dropped)
    if (message.reply) message.reply->set_value(0);
}

// Marks the window destroyed, drops its queue and forgets it in the registry.
void finish_window(const std::shared_ptr<detail::WindowState>& state) {
  std::deque<detail::QueuedMessage> dropped;
  {
    std::lock_guard lock(state->mutex);
    state->destroying = true;
    state->destroyed = true;
    dropped.swap(state->queue);
  }
  answer_dropped(dropped);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Besides this window, removes entries whose window has already been freed.
  std::erase_if(r.windows, [&](const std::weak_ptr<detail::WindowState>& w) {
    auto live = w.lock();
    return !live || live == state;
  });
}

void register_window(const std::shared_ptr<detail::WindowState>& state) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.windows.push_back(state);
  // Replays pending broadcasts in order as posts, then clears them so only this first window
  // receives them.
  for (const PendingMessage& m : r.pending) enqueue(*state, {m.msg, m.wparam, m.lparam, nullptr});
  r.pending.clear();
}

// GetMessage: the next queued message (true), or false once the quit message
// is due and the queue is empty, or when a posted WM_QUIT is retrieved.
bool get_message(detail::WindowState& state, detail::QueuedMessage& out) {
  std::unique_lock lock(state.mutex);
  // Queued messages are still delivered after quit is set; quit ends the loop only when the queue
  // is empty.
  state.ready.wait(lock, [&] { return !state.queue.empty() || state.quit; });
  if (state.queue.empty()) return false;
  out = std::move(state.queue.front());
  state.queue.pop_front();
  // A posted WM_QUIT (no reply) ends the loop, while a sent WM_QUIT is passed on to window_proc.
  return !(out.msg == WM_QUIT && !out.reply);
}

}  // namespace

bool WindowHandle::post_message(std::uint32_t msg, WParam wparam, LParam lparam) const {
  return state_ && enqueue(*state_, {msg, wparam, lparam, nullptr});
}

LResult WindowHandle::send_message(std::uint32_t msg, WParam wparam, LParam lparam) const {
  if (!state_) return 0;
  // On the owning thread the send calls window_proc directly, because waiting for this thread's
  // own loop would never return.
  if (state_->owner == std::this_thread::get_id()) {
    if (!is_window()) return 0;
    return window_proc(*this, msg, wparam, lparam);
  }
  auto reply = std::make_shared<std::promise<LResult>>();
  auto result = reply->get_future();
  // Gives 0 if the window is already destroyed. Otherwise it blocks until the loop or
  // finish_window sets the value.
  if (!enqueue(*state_, {msg, wparam, lparam, std::move(reply)})) return 0;
  return result.get();
}

bool WindowHandle::is_window() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->destroyed;
}

std::size_t broadcast_message(std::uint32_t msg, WParam wparam, LParam lparam) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::size_t delivered = 0;
  for (const auto& weak : r.windows)
    if (auto state = weak.lock(); state && enqueue(*state, {msg, wparam, lparam, nullptr}))
      ++delivered;
  // A message delivered to no window is kept for the next one, unless kMaxPendingMessages are
  // already waiting, in which case it is dropped.
  if (delivered == 0 && r.pending.size() < kMaxPendingMessages)
    r.pending.push_back({msg, wparam, lparam});
  return delivered;
}

bool destroy_window(const WindowHandle& hwnd) {
  const auto& state = WindowAccess::state(hwnd);
  // Only the window's own thread may destroy it.
  if (!state || state->owner != std::this_thread::get_id()) return false;
  {
    std::lock_guard lock(state->mutex);
    // A second destroy returns false here, including one made while WM_DESTROY is being handled.
    if (state->destroying) return false;
    state->destroying = true;
  }
  // During WM_DESTROY the window is not yet marked destroyed, so it still accepts messages.
  // window_proc answers it by setting quit on this thread's loop.
  window_proc(hwnd, WM_DESTROY, 0, 0);
  finish_window(state);
  return true;
}

void post_quit_message(int /*exit_code*/) {
  detail::WindowState* state = t_loop;
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    state->quit = true;
  }
  state->ready.notify_one();
}

LResult def_window_proc(const WindowHandle& hwnd, std::uint32_t msg, WParam, LParam) {
  // An unhandled WM_CLOSE destroys the window; every message gets 0.
  if (msg == WM_CLOSE) destroy_window(hwnd);
  return 0;
}

LResult window_proc(const WindowHandle& hwnd, std::uint32_t msg, WParam wparam, LParam lparam) {
  switch (msg) {
    case WM_DESTROY:
      ZQ_DEBUG(kTarget, "Got WM_DESTROY.");
      post_quit_message(0);
      return 0;
    case WM_CLOSE:
      ZQ_DEBUG(kTarget, "Got WM_CLOSE.");
      return def_window_proc(hwnd, msg, wparam, lparam);
    case WM_QUERYENDSESSION:
      ZQ_DEBUG(kTarget, "System is requesting to shut down or restart.");
      // Returning 1 agrees to the session ending.
      return 1;
    case WM_ENDSESSION:
      if (wparam != 0) ZQ_INFO(kTarget, "Got message to end session.", {"lparam", lparam});
      return 0;
    default:
      ZQ_TRACE(kTarget, "Got unhandled Windows message.", {"msg", msg});
      return def_window_proc(hwnd, msg, wparam, lparam);
  }
}

std::expected<WindowHandle, IoError> start_event_loop(StopSender stop, EventLoopOptions options) {
  // Each failure logs, drops the stop sender unsent so the receiver sees Closed, and returns the
  // error.
  auto fail = [&](IoError error) -> std::expected<WindowHandle, IoError> {
    ZQ_ERROR(kTarget, "Failed to create hidden window.", {"err", error.to_string()});
    StopSender dropped = std::move(stop);  // closes the channel unsent
    return std::unexpected(std::move(error));
  };
  if (options.fail_creation) return fail(*options.fail_creation);
  if (auto bridge = install_signal_bridge(); !bridge) return fail(bridge.error());

  auto state = std::make_shared<detail::WindowState>();
  state->owner = std::this_thread::get_id();
  const WindowHandle hwnd = WindowAccess::make(state);
  // Registration here hands over any broadcast kept while no window existed, before on_created
  // runs.
  register_window(state);
  ZQ_DEBUG(kTarget, "Hidden window created successfully.");

  // The loop belongs to this thread from here on, so that a window destroyed
  // by on_created (say, through a close sent to it) still posts its quit
  // message to this loop.
  detail::WindowState* const outer = t_loop;
  t_loop = state.get();
  if (options.on_created) options.on_created(hwnd);

  detail::QueuedMessage message;
  while (get_message(*state, message)) {
    const LResult result = window_proc(hwnd, message.msg, message.wparam, message.lparam);
    if (message.reply) message.reply->set_value(result);
  }
  // Restores the enclosing loop's pointer, so nested loops on one thread each receive their own
  // quit.
  t_loop = outer;

  // A loop ended by a quit message of its own leaves the window to die with
  // its loop, as a window dies with its thread.
  finish_window(state);
  // Tells the stop receiver the loop has ended; the returned handle now refers to a destroyed
  // window.
  stop.send();
  return hwnd;
}

}  // namespace helper_common::windows
