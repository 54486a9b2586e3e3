// The actor runtime: the components of the service are actors that talk only
// by messages, on standalone Asio with C++20 coroutines.
//
// ACTORS. An actor is a class deriving from actor::Actor<Self> with one
// handle() overload per message type. All actors of a program run on one
// event-loop thread (an asio::io_context), each handling one message at a
// time, in mailbox order:
//
//   struct Add { int n; };                      // posted: no reply
//   struct Total { using Reply = int; };        // a request answered with an int
//
//   class Counter : public actor::Actor<Counter> {
//    public:
//     void handle(Add m) { total_ += m.n; }
//     int handle(Total) { return total_; }
//     // A handler may be a coroutine. It still has the actor to itself: the
//     // next message waits until it has finished (its awaits included).
//     asio::awaitable<Slow::Reply> handle(Slow m);
//     void started();   // optional hooks: when the actor begins to run,
//     void stopped();   // when it has stopped (the actor is destroyed next)
//    private:
//     int total_ = 0;
//   };
//
//   actor::Address<Counter> counter = actor::start<Counter>(io.get_executor());
//   counter.post(Add{2});                                   // any thread
//   actor::Result<int> n = co_await counter.send(Total{});  // a coroutine on the loop
//
// A message type M is any movable type; `using Reply = R;` in it makes R the
// reply of a request (void when it declares none). The handler must give
// exactly R, or asio::awaitable<R>. Errors of the actor's own work travel
// inside R (std::expected<T, E>); actor::Result<R> = std::expected<R,
// MailboxError> adds the runtime's one failure, MailboxError::Closed ("Mailbox
// has closed"): the actor has stopped, or it stopped without answering.
//
// COMPILER NOTE. g++ 12 mishandles a temporary aggregate or a temporary
// lambda with captures that own memory (a std::string, say) inside a co_await
// expression: in `co_await a.send(Echo{"text"})` or
// `co_await actor::run_blocking([path] {...})` the object is copied bit for
// bit and its memory freed twice. Give such message types a constructor, or
// build the message or the lambda in a named variable before the co_await.
//
// MAILBOX RULE. Every mailbox has room for 16 messages (kMailboxCapacity). A
// posted message is always queued. A request is queued at once, unless the
// copy of the address it is sent through is held back: the copy whose send
// made the number of waiting messages exceed 16 is held back, and its next
// send waits until the actor has taken a message (one held-back copy is let
// go per message taken, in order). No send has a time limit. A request whose
// sender has stopped waiting (see Address::send) by the time the actor takes
// it is dropped unhandled.
//
// A handler that throws stops its actor (a supervised one restarts); the
// exception is logged and the request it was handling fails with Closed. A
// hook that throws is logged too: a failed started() or restart hook ends the
// actor for good (stopped() still runs), a failed stopped() is passed over.
// An actor must not await a request to itself: its reply would wait for the
// handler that awaits it.
//
// LIFETIME. An actor runs while a strong address (Address, Recipient) of it
// exists, a message is queued, or a background task of it runs. When none is
// left it stops: stopped() runs and the actor is destroyed. Weak addresses
// (WeakAddress, WeakRecipient) do not keep it alive; they turn into strong ones
// as long as it runs. An actor can also stop itself with stop() (after the
// current message); its queued requests then fail with MailboxError::Closed.
//
// SUPERVISION. start_supervised() starts an actor that, when it stops itself
// while a strong address of it still exists, is restarted in place: stopped(),
// then the restart hook `bool restarting()` (or `void restarting()`), then
// started(), and it takes up its mailbox again with the queued messages in
// their order. Its background tasks are cancelled at the restart. A restart
// hook that gives false ends the actor for good (its queued requests fail).
//
// BACKGROUND TASKS. Inside the actor, spawn(task) runs an asio::awaitable<M>
// on the event loop alongside the actor's messages; the task's result (an M)
// is handed back to the actor's handle(M) through its context: between two
// messages, never during a handler, without taking room in the mailbox, and
// not at all when the actor has stopped or restarted meanwhile. Tasks must not
// touch the actor; they are cancelled (Asio terminal cancellation) when it
// stops. spawn() of an awaitable<void> delivers nothing.
//
// CONTEXT. To hand out the actor's addresses before it exists (an actor that
// builds its parts with its own weak address), make a Context first:
//
//   actor::Context<Workspace> context(executor);
//   auto monitor = start_monitor(folder, context.weak_address());
//   actor::Address<Workspace> ws = context.start(root, std::move(monitor), ...);
//
// Messages sent to a context's addresses wait in its mailbox until it starts;
// a context dropped without starting closes its mailbox.
//
// RELATED HEADERS. actor/registry.h: process-wide singletons (lookup,
// register_singleton). actor/sync_actor.h: actors on a thread of their own
// (start_sync). actor/blocking.h: the blocking pool (run_blocking).
//
// THE LOOP. A running actor counts as work of its io_context (its message
// loop is a co_spawned coroutine): io_context::run() does not return while
// one runs. A program stops its loop (io_context::stop) when its main
// coroutine ends, then destroys it.
//
// TEARDOWN. The runtime belongs to the io_context: destroying it closes every
// mailbox, destroys every actor and pending coroutine, drops the results of
// blocking work still running (its threads are detached), and joins the
// threads of synchronous actors. Nothing is posted into a destroyed loop. Hooks
// do not run during teardown. An actor started once teardown has begun (from
// a Context kept past it, say) is destroyed at once, its mailbox closed.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "actor/address.h"
#include "actor/errors.h"

namespace actor {

namespace detail {
template <typename A>
class LoopCore;
}  // namespace detail

// Base of every actor on the event loop (Self is the deriving class). Its
// members can be used once the actor runs: in started(), stopped(), the
// restart hook and the handlers.
template <typename Self>
class Actor {
 public:
  Actor() = default;
  Actor(const Actor&) noexcept {}  // a copy is a new, unstarted actor
  Actor& operator=(const Actor&) noexcept { return *this; }

 protected:
  ~Actor() = default;

  // A strong address of this actor (it keeps the actor alive while held).
  Address<Self> self() const;
  WeakAddress<Self> weak_self() const;
  // Stops the actor once the current handler has finished.
  void stop();
  const asio::any_io_executor& executor() const;
  // Runs a background task; see BACKGROUND TASKS above.
  template <typename M>
  void spawn(asio::awaitable<M> task);

 private:
  friend class detail::LoopCore<Self>;
  detail::LoopCore<Self>* core_ = nullptr;
};

}  // namespace actor

#include "actor/detail/loop_core.h"

namespace actor {

template <typename A>
class Context {
 public:
  explicit Context(const asio::any_io_executor& executor, std::size_t capacity = kMailboxCapacity)
      : core_(std::make_shared<detail::LoopCore<A>>(detail::hub_of(executor), executor, capacity)) {}
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) = delete;
  ~Context() {
    if (core_) core_->finish();
  }

  Address<A> address() const { return Address<A>(core_); }
  WeakAddress<A> weak_address() const { return WeakAddress<A>(core_); }

  // Builds the actor in place from `args` and starts it; the context is used
  // up. started() runs when the event loop next runs the actor.
  template <typename... Args>
  Address<A> start(Args&&... args) {
    return launch(false, std::forward<Args>(args)...);
  }
  template <typename... Args>
  Address<A> start_supervised(Args&&... args) {
    return launch(true, std::forward<Args>(args)...);
  }

 private:
  template <typename... Args>
  Address<A> launch(bool supervised, Args&&... args) {
    std::shared_ptr<detail::LoopCore<A>> core = std::move(core_);
    // The strong hold is taken before the loop may run: started on the event
    // loop's own thread, the loop runs at once and would otherwise find no
    // address and end.
    Address<A> address(core);
    core->start(supervised, std::forward<Args>(args)...);
    return address;
  }

  std::shared_ptr<detail::LoopCore<A>> core_;
};

// Starts an actor built in place from `args` on the executor's event loop.
template <typename A, typename... Args>
Address<A> start(const asio::any_io_executor& executor, Args&&... args) {
  return Context<A>(executor).start(std::forward<Args>(args)...);
}

// Starts a supervised actor (see SUPERVISION above).
template <typename A, typename... Args>
Address<A> start_supervised(const asio::any_io_executor& executor, Args&&... args) {
  return Context<A>(executor).start_supervised(std::forward<Args>(args)...);
}

template <typename Self>
Address<Self> Actor<Self>::self() const {
  return Address<Self>(std::static_pointer_cast<detail::Core<Self>>(core_->shared_from_this()));
}

template <typename Self>
WeakAddress<Self> Actor<Self>::weak_self() const {
  return WeakAddress<Self>(std::static_pointer_cast<detail::Core<Self>>(core_->shared_from_this()));
}

template <typename Self>
void Actor<Self>::stop() {
  core_->request_stop();
}

template <typename Self>
const asio::any_io_executor& Actor<Self>::executor() const {
  return core_->executor();
}

template <typename Self>
template <typename M>
void Actor<Self>::spawn(asio::awaitable<M> task) {
  core_->spawn(std::move(task));
}

}  // namespace actor
