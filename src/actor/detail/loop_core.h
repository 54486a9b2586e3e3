// The mailbox and message loop of an actor on the event loop.
#pragma once

#include <concepts>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "actor/address.h"
#include "actor/detail/core.h"
#include "actor/detail/guarded.h"
#include "zqlog/log.h"

namespace actor {

template <typename A>
class Actor;

namespace detail {

inline constexpr const char* kLogTarget = "actor::context";

// The most messages (or restarts) an actor takes in a row before it lets the
// rest of the event loop run.
inline constexpr std::size_t kTurnLength = 64;

template <typename A>
class LoopCore final : public Core<A>, public std::enable_shared_from_this<LoopCore<A>> {
 public:
  LoopCore(std::shared_ptr<Hub> hub, asio::any_io_executor executor, std::size_t capacity)
      : Core<A>(std::move(hub), capacity), executor_(std::move(executor)) {}

  const asio::any_io_executor& executor() const noexcept { return executor_; }

  // Builds the actor in place and starts its message loop; started() runs
  // when the event loop next runs it.
  template <typename... Args>
  void start(bool supervised, Args&&... args) {
    try {
      actor_.emplace(std::forward<Args>(args)...);
    } catch (...) {
      finish();
      throw;
    }
    if constexpr (std::is_base_of_v<Actor<A>, A>) static_cast<Actor<A>&>(*actor_).core_ = this;
    supervised_ = supervised;
    bool open;
    {
      std::lock_guard lock(this->hub().mutex);
      open = this->hub().open();
    }
    if (!open) {
      // The loop is being torn down (or is gone) and takes no new actor: the
      // actor is destroyed at once, without hooks, and its mailbox closes.
      tearing_down_ = true;
      finish();
      return;
    }
    Closer closer(this->shared_from_this());
    asio::co_spawn(executor_, run(std::move(closer)), asio::detached);
  }

  // Closes the mailbox for good: queued requests fail, background tasks are
  // cancelled and their results dropped, the actor is destroyed.
  void finish() {
    std::deque<std::unique_ptr<Envelope<A>>> queue;
    std::deque<std::unique_ptr<Envelope<A>>> results;
    {
      std::lock_guard lock(this->hub().mutex);
      this->close_locked();
      queue.swap(this->queue_);
      results.swap(results_);
      this->queued_ = 0;
      ++incarnation_;
    }
    cancel_tasks();
    queue.clear();
    results.clear();
    actor_.reset();
  }

  void request_stop() {
    std::lock_guard lock(this->hub().mutex);
    stop_requested_ = true;
    this->hub().wake(waiting_);
  }

  template <typename M>
  void spawn(asio::awaitable<M> task) {
    if constexpr (!std::is_void_v<M>) static_assert(check_handler<A, M>());
    std::uint64_t incarnation;
    {
      std::lock_guard lock(this->hub().mutex);
      ++tasks_;
      incarnation = incarnation_;
    }
    std::erase_if(signals_, [](const TaskSignal& s) { return s.done; });
    TaskSignal& signal = signals_.emplace_back();
    asio::co_spawn(
        executor_, task_body<M>(this->shared_from_this(), incarnation, std::move(task)),
        asio::bind_cancellation_slot(
            signal.signal.slot(), [core = this->shared_from_this(), &signal](std::exception_ptr error) {
              core->task_ended(signal, error);
            }));
  }

 private:
  struct TaskSignal {
    asio::cancellation_signal signal;
    bool done = false;
  };

  // The message loop's hold on its core. Destroyed before the loop has ended
  // on its own (the event loop is being torn down, perhaps before the loop's
  // coroutine ever ran), it closes the mailbox and destroys the actor: no
  // hook runs then. A coroutine parameter, so that it lives in the
  // coroutine's frame from the moment the coroutine is made.
  class Closer {
   public:
    explicit Closer(std::shared_ptr<LoopCore> core) : core_(std::move(core)) {}
    Closer(Closer&& other) noexcept : core_(std::move(other.core_)) {}
    Closer& operator=(Closer&&) = delete;
    ~Closer() {
      if (core_) {
        core_->tearing_down_ = true;
        core_->finish();
      }
    }
    const std::shared_ptr<LoopCore>& core() const noexcept { return core_; }
    // The loop has ended on its own.
    void disarm() noexcept { core_.reset(); }

   private:
    std::shared_ptr<LoopCore> core_;
  };

  void on_message_locked() override { this->hub().wake(waiting_); }
  void on_last_address_locked() override { this->hub().wake(waiting_); }

  bool has_work_locked() const noexcept {
    return !results_.empty() || !this->queue_.empty() || stop_requested_ ||
           (this->strong_ == 0 && tasks_ == 0);
  }

  static asio::awaitable<void> run(Closer closer) {
    std::shared_ptr<LoopCore> core = closer.core();
    if (!core->started_hook()) core->fail_for_good();
    std::size_t turn = 0;  // messages taken since the loop last let others run
    for (;;) {
      std::unique_ptr<Envelope<A>> envelope;
      bool stopping = false;
      bool skip = false;
      {
        std::lock_guard lock(core->hub().mutex);
        if (core->stop_requested_) {
          stopping = true;
        } else if (!core->results_.empty()) {
          envelope = std::move(core->results_.front());
          core->results_.pop_front();
        } else if ((envelope = core->pop_locked())) {
          skip = envelope->abandoned_locked();
        } else if (core->strong_ == 0 && core->tasks_ == 0) {
          core->close_locked();  // decided under the same lock: no upgrade slips in
          break;
        }
      }
      if (envelope) {
        if (!skip) {  // skipped: the requester stopped waiting; dropped unhandled
          try {
            if (envelope->awaits()) {
              co_await envelope->handle_async(*core->actor_);
            } else {
              envelope->handle(*core->actor_);
            }
          } catch (const std::exception& e) {
            core->handler_failed(e.what());
          } catch (...) {
            core->handler_failed("unknown exception");
          }
        }
        envelope.reset();
      } else if (stopping) {
        if (!core->restart()) break;
      } else {
        turn = 0;
        co_await suspend(core->hub(), core->waiting_, [&core] { return core->has_work_locked(); });
        continue;
      }
      if (++turn == kTurnLength) {
        // A mailbox that never runs dry (filled by other threads, or by the
        // actor itself), or an actor that keeps restarting, must not keep the
        // other actors of the loop waiting.
        turn = 0;
        co_await asio::post(core->executor_, asio::use_awaitable);
      }
    }
    closer.disarm();
    core->finish_with_hook();
  }

  void handler_failed(const char* what) {
    ZQ_ERROR(kLogTarget, "Actor handler failed; stopping the actor.", {"actor", typeid(A).name()},
             {"err", what});
    std::lock_guard lock(this->hub().mutex);
    stop_requested_ = true;
  }

  // A hook that threw: the actor stops for good, without a restart (which
  // would run the same hook again).
  void fail_for_good() {
    std::lock_guard lock(this->hub().mutex);
    stop_requested_ = true;
    hook_failed_ = true;
  }

  // The actor asked to stop: a supervised actor that still has an address is
  // restarted in place, keeping its mailbox. Gives false when it ends instead.
  bool restart() {
    std::deque<std::unique_ptr<Envelope<A>>> results;
    bool again;
    {
      std::lock_guard lock(this->hub().mutex);
      stop_requested_ = false;
      again = supervised_ && !hook_failed_ && this->strong_ > 0;
      if (again) {
        results.swap(results_);
        ++incarnation_;
      } else {
        this->close_locked();
      }
    }
    if (!again) return false;
    cancel_tasks();
    results.clear();
    stopped_hook();
    if (!restarting_hook()) return false;  // ends for good; stopped() has run
    if (!started_hook()) fail_for_good();  // its stop comes next, without a restart
    return true;
  }

  void finish_with_hook() {
    {
      std::lock_guard lock(this->hub().mutex);
      this->close_locked();
    }
    if (!stopped_ran_) stopped_hook();
    finish();
  }

  void cancel_tasks() {
    if (tearing_down_) return;  // the tasks are being destroyed with the loop
    for (TaskSignal& s : signals_) {
      if (!s.done) s.signal.emit(asio::cancellation_type::terminal);
    }
  }

  // The hooks; one that throws is logged and counts as failed.
  template <typename F>
  static bool guarded_hook(F&& f) {
    return guarded(kLogTarget, "Actor hook failed.", typeid(A).name(), std::forward<F>(f));
  }
  bool started_hook() {
    stopped_ran_ = false;
    if constexpr (requires(A& a) { a.started(); }) {
      return guarded_hook([this] { actor_->started(); });
    }
    return true;
  }
  void stopped_hook() {
    stopped_ran_ = true;
    if constexpr (requires(A& a) { a.stopped(); }) {
      guarded_hook([this] { actor_->stopped(); });
    }
  }
  bool restarting_hook() {
    if constexpr (requires(A& a) { { a.restarting() } -> std::same_as<bool>; }) {
      bool again = false;
      return guarded_hook([this, &again] { again = actor_->restarting(); }) && again;
    } else if constexpr (requires(A& a) { a.restarting(); }) {
      return guarded_hook([this] { actor_->restarting(); });
    }
    return true;
  }

  template <typename M>
  static asio::awaitable<void> task_body(std::shared_ptr<LoopCore> core, std::uint64_t incarnation,
                                         asio::awaitable<M> task) {
    if constexpr (std::is_void_v<M>) {
      co_await std::move(task);
    } else {
      M result = co_await std::move(task);
      std::unique_ptr<Envelope<A>> envelope =
          std::make_unique<MessageEnvelope<A, M>>(std::move(result), nullptr);
      std::lock_guard lock(core->hub().mutex);
      if (!core->closed_locked() && incarnation == core->incarnation_) {
        core->results_.push_back(std::move(envelope));
        core->hub().wake(core->waiting_);
      }
      // else: dropped (destroyed after the lock is released, as declared first)
    }
  }

  void task_ended(TaskSignal& signal, std::exception_ptr error) {
    signal.done = true;
    bool report = false;
    {
      std::lock_guard lock(this->hub().mutex);
      --tasks_;
      report = error && !this->closed_locked();
      this->hub().wake(waiting_);
    }
    if (report) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        ZQ_ERROR(kLogTarget, "Background task of an actor failed.", {"actor", typeid(A).name()},
                 {"err", e.what()});
      } catch (...) {
        ZQ_ERROR(kLogTarget, "Background task of an actor failed.", {"actor", typeid(A).name()});
      }
    }
  }

  friend class Actor<A>;

  asio::any_io_executor executor_;
  std::optional<A> actor_;
  bool supervised_ = false;
  bool tearing_down_ = false;
  bool stopped_ran_ = false;
  std::list<TaskSignal> signals_;  // event-loop thread only
  // Under the hub's mutex:
  Parked waiting_;  // the loop, while it waits for work
  std::deque<std::unique_ptr<Envelope<A>>> results_;  // results of background tasks
  std::size_t tasks_ = 0;
  std::uint64_t incarnation_ = 0;
  bool stop_requested_ = false;
  bool hook_failed_ = false;
};

}  // namespace detail
}  // namespace actor
