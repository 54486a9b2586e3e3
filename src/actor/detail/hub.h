// The shared state of the actor runtime on one event loop (one io_context).
//
// One mutex guards every mailbox, every pending reply and every parked
// coroutine of the loop, so that posting from other threads is safe and
// simple. Coroutines waiting for an event of the runtime are "parked": their
// completion handler is kept here until the event comes, and is then posted to
// the loop. When the io_context is destroyed, the hub closes first: nothing is
// posted to the loop from then on, and every parked coroutine is destroyed on
// the destroying thread. The threads of synchronous actors are joined and the
// blocking pool stopped at that point too.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace actor::detail {

class BlockingPool;

// A suspended coroutine waiting for an event of the runtime. While linked, the
// stored handler owns the coroutine, which keeps this node alive.
struct Parked {
  std::move_only_function<void()> resume;
  asio::any_io_executor executor;
  Parked* prev = nullptr;
  Parked* next = nullptr;
  bool linked = false;
  bool cancelled = false;  // woken by a cancellation of the awaiting operation
};

// Something that must hear of the runtime's shutdown (synchronous actors).
class ShutdownListener {
 public:
  virtual ~ShutdownListener() = default;
  virtual void on_shutdown_locked() = 0;  // called with Hub::mutex held
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  explicit Hub(asio::any_io_executor loop);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  std::mutex mutex;

  // All of these with `mutex` held.
  bool open() const noexcept { return open_; }
  void link(Parked& parked) noexcept;
  // Resumes a parked coroutine: unlinks it and posts its handler to the loop.
  // Does nothing when it is not parked.
  void wake(Parked& parked);
  void listen(std::weak_ptr<ShutdownListener> listener);
  // The registry of singleton actors: one address per actor type.
  std::unordered_map<std::type_index, std::shared_ptr<void>>& singletons() noexcept {
    return singletons_;
  }

  const asio::any_io_executor& loop() const noexcept { return loop_; }
  BlockingPool& blocking_pool() noexcept { return *pool_; }

  // Takes ownership of a synchronous actor's thread; `mutex` must be held, so
  // that the thread cannot finish before it is adopted.
  void adopt_locked(std::thread thread);
  // Called by a synchronous actor's thread as its last act: the loop joins it.
  void finished(std::thread::id id);

  // Shuts the runtime down (the io_context is going away). Runs on the thread
  // that destroys the io_context.
  void close();
  // Joins every remaining thread of a synchronous actor.
  void join_threads();

 private:
  void reap(std::thread::id id);

  asio::any_io_executor loop_;
  bool open_ = true;
  Parked head_;  // sentinel of the circular list of parked coroutines
  std::unordered_map<std::type_index, std::shared_ptr<void>> singletons_;
  std::vector<std::weak_ptr<ShutdownListener>> listeners_;
  std::mutex threads_mutex_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::unique_ptr<BlockingPool> pool_;
};

// The hub of the execution context behind `executor`, made on first use.
std::shared_ptr<Hub> hub_of(const asio::any_io_executor& executor);

// Suspends the calling coroutine until hub.wake(parked). `ready` is checked
// with the hub's mutex held; when it already holds, the coroutine goes on at
// once. A cancellation of the operation runs `on_cancel` (mutex held) and
// wakes the coroutine with `parked.cancelled` set.
struct NoCancelAction {
  void operator()() const noexcept {}
};

template <typename Ready, typename OnCancel = NoCancelAction>
auto suspend(Hub& hub, Parked& parked, Ready ready, OnCancel on_cancel = {}) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&hub, &parked, ready, on_cancel](auto handler) mutable {
        std::unique_lock lock(hub.mutex);
        if (!hub.open()) {
          lock.unlock();
          return;  // the loop is shutting down: the handler and its coroutine are dropped
        }
        parked.cancelled = false;
        if (ready()) {
          lock.unlock();
          asio::post(std::move(handler));
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&hub, &parked, on_cancel](asio::cancellation_type) {
            std::lock_guard guard(hub.mutex);
            if (parked.linked) {
              on_cancel();
              parked.cancelled = true;
              hub.wake(parked);
            }
          });
        }
        parked.executor = asio::get_associated_executor(handler);
        parked.resume = [h = std::move(handler)]() mutable { std::move(h)(); };
        hub.link(parked);
      },
      asio::use_awaitable);
}

}  // namespace actor::detail
