// Actors on a thread of their own, for work that blocks (the catalogue store).
//
//   class Store : public actor::SyncActor<Store> {
//    public:
//     explicit Store(Handle h);
//     Get::Reply handle(Get m);   // handlers are plain functions: no awaiting
//   };
//
//   auto store = actor::start_sync<Store>(executor, [h = std::move(h)]() mutable {
//     return Store(std::move(h));            // runs on the new thread
//   });
//   if (!store) ...;                         // the thread could not be made
//   auto got = co_await store->send(Get{...});   // on the event loop
//
// An actor with a member `void after_message()` has it called after each
// handled message, once the reply is on its way: work that need not hold up
// the requester. One with `void idle()` and a `static constexpr
// std::chrono::milliseconds kIdleAfter` has idle() called once whenever its
// queue has stayed empty that long since its last message: housekeeping.
//
// The actor is built by the factory on its thread, exactly once, and handles
// its messages there one at a time, in arrival order. Its queue has no limit:
// a send never waits for room. A request whose sender has stopped waiting by
// the time the thread takes it is dropped unhandled, and a reply whose sender
// stopped waiting meanwhile is dropped. Replies resume the requester on its
// event loop. Posting is safe from any thread.
//
// When the last strong address goes, the mailbox closes (no message can be
// added and weak addresses no longer upgrade); the thread still takes the
// queued messages in turn, handling each whose sender still waits, then
// destroys the actor and ends; the event loop joins it. A handler that throws
// fails only its own request (the requester gets MailboxError::Closed).
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "actor/address.h"
#include "actor/detail/core.h"
#include "actor/detail/guarded.h"
#include "actor/detail/hub.h"
#include "zqlog/log.h"

namespace actor {

// Marks an actor that runs on a thread of its own (Self is the deriving class).
template <typename Self>
class SyncActor {
 protected:
  ~SyncActor() = default;
};

namespace detail {

template <typename A>
class SyncCore final : public Core<A>, public ShutdownListener {
 public:
  explicit SyncCore(std::shared_ptr<Hub> hub) : Core<A>(std::move(hub), 0) {}

  template <typename F>
  static void run(std::shared_ptr<SyncCore> core, F make) {
    Hub& hub = core->hub();
    std::optional<A> actor;
    // Nothing may escape the thread: that would end the program.
    guarded("actor::sync", "Can't build the actor on its thread.", typeid(A).name(),
            [&] { actor.emplace(Build<F>{make}); });
    if (!actor) core->close();
    bool idle_done = true;  // nothing handled yet: nothing to tidy
    for (;;) {
      std::unique_ptr<Envelope<A>> envelope;
      {
        std::unique_lock lock(hub.mutex);
        const auto ready = [&] { return !core->queue_.empty() || core->closed_; };
        if constexpr (requires(A& a) {
                        a.idle();
                        A::kIdleAfter;
                      }) {
          if (!idle_done && actor && !core->wake_.wait_for(lock, A::kIdleAfter, ready)) {
            idle_done = true;
            lock.unlock();
            guarded("actor::sync", "Actor housekeeping failed.", typeid(A).name(), [&] { actor->idle(); });
            continue;
          }
        }
        core->wake_.wait(lock, ready);
        envelope = core->pop_locked();
        if (!envelope) break;  // closed and drained
        if (envelope->abandoned_locked()) {
          lock.unlock();
          continue;  // the requester stopped waiting: dropped unhandled
        }
      }
      idle_done = false;
      try {
        envelope->handle(*actor);
        envelope.reset();  // the reply is on its way
        if constexpr (requires(A& a) { a.after_message(); }) actor->after_message();
      } catch (const std::exception& e) {
        ZQ_ERROR("actor::sync", "Actor handler failed.", {"actor", typeid(A).name()},
                 {"err", e.what()});
      } catch (...) {
        ZQ_ERROR("actor::sync", "Actor handler failed.", {"actor", typeid(A).name()});
      }
    }
    actor.reset();
    hub.finished(std::this_thread::get_id());
  }

  // Closes the mailbox and drops what is queued (the actor could not be built
  // or its thread could not be made).
  void close() {
    std::deque<std::unique_ptr<Envelope<A>>> queue;
    {
      std::lock_guard lock(this->hub().mutex);
      this->close_locked();
      queue.swap(this->queue_);
      this->queued_ = 0;
    }
  }

 private:
  // Lets a factory's prvalue build the actor in place (no move needed).
  template <typename F>
  struct Build {
    F& make;
    operator A() { return make(); }  // NOLINT: conversion is the point
  };

  void on_message_locked() override { wake_.notify_one(); }
  void on_last_address_locked() override {
    this->close_locked();
    wake_.notify_one();
  }
  void on_shutdown_locked() override {
    this->close_locked();
    wake_.notify_one();
  }

  std::condition_variable wake_;
};

}  // namespace detail

// Starts an actor of type A on a new thread; `make()` builds it there and
// must give an A. Fails with the system's error when the thread cannot be
// made; `make` is then destroyed without being called.
template <typename A, typename F>
std::expected<Address<A>, std::error_code> start_sync(const asio::any_io_executor& executor, F make) {
  static_assert(std::is_base_of_v<SyncActor<A>, A>, "derive the actor from actor::SyncActor");
  std::shared_ptr<detail::Hub> hub = detail::hub_of(executor);
  auto core = std::make_shared<detail::SyncCore<A>>(hub);
  Address<A> address(core);
  std::error_code error;
  {
    std::lock_guard lock(hub->mutex);
    if (!hub->open()) {
      error = std::make_error_code(std::errc::operation_canceled);
    } else {
      try {
        hub->adopt_locked(std::thread(&detail::SyncCore<A>::template run<F>, core, std::move(make)));
        hub->listen(core);
      } catch (const std::system_error& e) {
        error = e.code();
      }
    }
  }
  if (error) {
    core->close();
    return std::unexpected(error);
  }
  return address;
}

}  // namespace actor
