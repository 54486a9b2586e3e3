// The mailbox shared by every address of one actor, the envelope that carries
// a message through it, and the one-shot reply of a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "actor/detail/hub.h"
#include "actor/errors.h"

namespace actor {

// Room of a mailbox: see Address::send for the rule.
inline constexpr std::size_t kMailboxCapacity = 16;

template <typename T>
using Result = std::expected<T, MailboxError>;

template <typename A>
class SyncActor;

namespace detail {

template <typename M>
struct ReplyOf {
  using type = void;
};
template <typename M>
  requires requires { typename M::Reply; }
struct ReplyOf<M> {
  using type = typename M::Reply;
};

}  // namespace detail

// The reply type of message M: M::Reply, or void when M declares none.
template <typename M>
using reply_t = typename detail::ReplyOf<M>::type;

namespace detail {

template <typename R>
using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <typename T>
struct AwaitableOf {
  static constexpr bool value = false;
  using type = T;
};
template <typename T, typename E>
struct AwaitableOf<asio::awaitable<T, E>> {
  static constexpr bool value = true;
  using type = T;
};

template <typename A, typename M>
concept Handles = requires(A& a, M&& m) { a.handle(std::move(m)); };

template <typename A>
inline constexpr bool kOwnThread = std::is_base_of_v<SyncActor<A>, A>;

// Checks, where a message is sent, that the actor's handler fits the message.
template <typename A, typename M>
constexpr bool check_handler() {
  static_assert(Handles<A, M>, "the actor has no handle() for this message type");
  using H = decltype(std::declval<A&>().handle(std::declval<M&&>()));
  static_assert(!(AwaitableOf<H>::value && kOwnThread<A>),
                "handlers of an actor on its own thread cannot await");
  static_assert(std::is_same_v<typename AwaitableOf<H>::type, reply_t<M>>,
                "handle() must give the message's Reply (void when it declares none)");
  return true;
}

// The reply slot of one request, shared by the requester and the handler side.
// Every field is guarded by the hub's mutex.
template <typename R>
class ReplyState {
 public:
  explicit ReplyState(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}

  Hub& hub() const noexcept { return *hub_; }
  Parked& parked() noexcept { return parked_; }
  bool done_locked() const noexcept { return done_; }
  bool abandoned_locked() const noexcept { return abandoned_; }

  // Handler side: the reply, dropped when the requester stopped waiting.
  void complete(Value<R>&& value) {
    std::lock_guard lock(hub_->mutex);
    if (done_ || abandoned_) return;
    value_.emplace(std::move(value));
    done_ = true;
    hub_->wake(parked_);
  }
  // Handler side: no reply will come.
  void drop() {
    std::lock_guard lock(hub_->mutex);
    if (done_) return;
    done_ = true;
    hub_->wake(parked_);
  }
  // Requester side: it stops waiting.
  void abandon() {
    std::lock_guard lock(hub_->mutex);
    abandoned_ = true;
  }
  void abandon_locked() noexcept { abandoned_ = true; }
  // Requester side, once woken: the reply, if one came.
  std::optional<Value<R>> take() {
    std::optional<Value<R>> out;
    std::lock_guard lock(hub_->mutex);
    out.swap(value_);
    return out;
  }

 private:
  std::shared_ptr<Hub> hub_;
  Parked parked_;
  std::optional<Value<R>> value_;
  bool done_ = false;
  bool abandoned_ = false;
};

// The requester's hold on a reply: when it goes (the awaiting coroutine ended
// or was destroyed, or was never awaited) the request counts as abandoned.
template <typename R>
class Pending {
 public:
  explicit Pending(std::shared_ptr<ReplyState<R>> state) : state_(std::move(state)) {}
  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) = delete;
  ~Pending() {
    if (state_) state_->abandon();
  }
  ReplyState<R>& operator*() const noexcept { return *state_; }
  ReplyState<R>* operator->() const noexcept { return state_.get(); }

 private:
  std::shared_ptr<ReplyState<R>> state_;
};

// The handler side's hold on a reply: dropping it unanswered tells the
// requester that no reply will come.
template <typename R>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyState<R>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender() {
    if (state_) state_->drop();
  }
  bool abandoned_locked() const noexcept { return state_ && state_->abandoned_locked(); }
  void send(Value<R>&& value) {
    if (!state_) return;
    state_->complete(std::move(value));
    state_.reset();
  }

 private:
  std::shared_ptr<ReplyState<R>> state_;
};

// One message on its way to an actor of type A.
template <typename A>
class Envelope {
 public:
  virtual ~Envelope() = default;
  // A request whose requester has stopped waiting (hub mutex held).
  virtual bool abandoned_locked() const noexcept = 0;
  // Whether the handler is a coroutine.
  virtual bool awaits() const noexcept = 0;
  virtual void handle(A& actor) = 0;
  virtual asio::awaitable<void> handle_async(A& actor) = 0;
};

template <typename A, typename M>
class MessageEnvelope final : public Envelope<A> {
  using R = reply_t<M>;
  using H = decltype(std::declval<A&>().handle(std::declval<M&&>()));
  static constexpr bool kAwaits = AwaitableOf<H>::value;

 public:
  // A request when `reply` is set, else a posted message.
  MessageEnvelope(M&& message, std::shared_ptr<ReplyState<R>> reply)
      : message_(std::move(message)), reply_(std::move(reply)) {}

  bool abandoned_locked() const noexcept override { return reply_.abandoned_locked(); }
  bool awaits() const noexcept override { return kAwaits; }

  void handle(A& actor) override {
    if constexpr (!kAwaits) {
      if constexpr (std::is_void_v<R>) {
        actor.handle(std::move(message_));
        reply_.send(std::monostate{});
      } else {
        reply_.send(actor.handle(std::move(message_)));
      }
    }
  }

  asio::awaitable<void> handle_async(A& actor) override {
    if constexpr (kAwaits) {
      if constexpr (std::is_void_v<R>) {
        co_await actor.handle(std::move(message_));
        reply_.send(std::monostate{});
      } else {
        reply_.send(co_await actor.handle(std::move(message_)));
      }
    } else {
      handle(actor);
    }
    co_return;
  }

 private:
  M message_;
  ReplySender<R> reply_;
};

// The held-back state of one copy of an address (see Address::send).
struct Hold {
  bool held = false;
  std::vector<std::weak_ptr<Parked>> waiters;  // sends waiting for this copy
};

// What every mailbox has, whatever the actor's type.
class CoreBase {
 public:
  CoreBase(std::shared_ptr<Hub> hub, std::size_t capacity)
      : hub_(std::move(hub)), capacity_(capacity) {}
  virtual ~CoreBase() = default;
  CoreBase(const CoreBase&) = delete;
  CoreBase& operator=(const CoreBase&) = delete;

  Hub& hub() const noexcept { return *hub_; }
  const std::shared_ptr<Hub>& shared_hub() const noexcept { return hub_; }

  // Strong addresses.
  void acquire() {
    std::lock_guard lock(hub_->mutex);
    ++strong_;
  }
  bool try_acquire() {
    std::lock_guard lock(hub_->mutex);
    if (closed_) return false;
    ++strong_;
    return true;
  }
  void release() {
    std::lock_guard lock(hub_->mutex);
    if (--strong_ == 0) on_last_address_locked();
  }
  bool closed() const {
    std::lock_guard lock(hub_->mutex);
    return closed_;
  }
  bool has_queued() const {
    std::lock_guard lock(hub_->mutex);
    return queued_ > 0;
  }

  // All of these with the hub's mutex held.
  bool closed_locked() const noexcept { return closed_; }
  bool over_capacity_locked() const noexcept { return capacity_ != 0 && queued_ > capacity_; }
  void hold_locked(const std::shared_ptr<Hold>& hold) {
    hold->held = true;
    held_.push_back(hold);
  }

 protected:
  virtual void on_last_address_locked() = 0;

  // A message has left the mailbox: the first held-back copy may send again.
  void taken_locked() {
    --queued_;
    if (held_.empty()) return;
    std::shared_ptr<Hold> first = std::move(held_.front());
    held_.pop_front();
    release_locked(*first);
  }
  // No message can be added from now on; held-back sends fail.
  void close_locked() {
    closed_ = true;
    for (auto& hold : held_) release_locked(*hold);
    held_.clear();
  }

  std::size_t strong_ = 0;  // strong addresses alive
  std::size_t queued_ = 0;  // messages in the mailbox
  bool closed_ = false;

 private:
  void release_locked(Hold& hold) {
    hold.held = false;
    for (auto& waiter : hold.waiters) {
      if (auto parked = waiter.lock()) hub_->wake(*parked);
    }
    hold.waiters.clear();
  }

  std::shared_ptr<Hub> hub_;
  std::size_t capacity_;  // 0: no limit
  std::deque<std::shared_ptr<Hold>> held_;
};

// The mailbox of an actor of type A.
template <typename A>
class Core : public CoreBase {
 public:
  using CoreBase::CoreBase;

  // Queues a message; gives it back when the mailbox has closed.
  std::unique_ptr<Envelope<A>> push_locked(std::unique_ptr<Envelope<A>> envelope) {
    if (closed_) return envelope;
    queue_.push_back(std::move(envelope));
    ++queued_;
    on_message_locked();
    return nullptr;
  }

 protected:
  virtual void on_message_locked() = 0;

  // Takes the next message (hub mutex held); null when there is none.
  std::unique_ptr<Envelope<A>> pop_locked() {
    if (queue_.empty()) return nullptr;
    std::unique_ptr<Envelope<A>> envelope = std::move(queue_.front());
    queue_.pop_front();
    taken_locked();
    return envelope;
  }

  std::deque<std::unique_ptr<Envelope<A>>> queue_;
};

template <typename R>
asio::awaitable<Result<R>> closed_reply() {
  co_return std::unexpected(MailboxError::Closed);
}

// Awaits the reply of a request. (The io_context counts the wait as work: the
// awaiting coroutine belongs to a co_spawn, which holds work until it ends.)
template <typename R>
asio::awaitable<Result<R>> await_reply(Pending<R> pending) {
  ReplyState<R>& state = *pending;
  co_await suspend(
      state.hub(), state.parked(), [&state] { return state.done_locked(); },
      [&state] { state.abandon_locked(); });
  std::optional<Value<R>> value = state.take();
  if (!value) co_return std::unexpected(MailboxError::Closed);
  if constexpr (std::is_void_v<R>) {
    co_return Result<R>{};
  } else {
    co_return Result<R>(std::move(*value));
  }
}

// A request through a held-back copy: waits until the receiver has taken a
// message, then queues it (holding the copy back again if need be).
template <typename A, typename R>
asio::awaitable<Result<R>> send_when_released(std::shared_ptr<Core<A>> core,
                                              std::shared_ptr<Hold> hold,
                                              std::unique_ptr<Envelope<A>> envelope,
                                              Pending<R> pending) {
  auto parked = std::make_shared<Parked>();
  Hub& hub = core->hub();
  for (;;) {
    co_await suspend(hub, *parked, [&] {
      if (!hold->held || core->closed_locked()) return true;
      hold->waiters.push_back(parked);
      return false;
    });
    if (parked->cancelled) co_return std::unexpected(MailboxError::Closed);
    std::unique_lock lock(hub.mutex);
    if (hold->held && !core->closed_locked()) continue;  // another send took the room first
    envelope = core->push_locked(std::move(envelope));
    if (envelope) {
      lock.unlock();
      envelope.reset();
      co_return std::unexpected(MailboxError::Closed);
    }
    if (core->over_capacity_locked()) core->hold_locked(hold);
    break;
  }
  co_return co_await await_reply<R>(std::move(pending));
}

// Address::send and Recipient::send.
template <typename A, typename M>
asio::awaitable<Result<reply_t<M>>> send(const std::shared_ptr<Core<A>>& core,
                                         std::shared_ptr<Hold>& hold, M&& message) {
  using R = reply_t<M>;
  static_assert(check_handler<A, M>());
  if (!core) return closed_reply<R>();
  auto state = std::make_shared<ReplyState<R>>(core->shared_hub());
  std::unique_ptr<Envelope<A>> envelope =
      std::make_unique<MessageEnvelope<A, M>>(std::move(message), state);
  {
    std::unique_lock lock(core->hub().mutex);
    if (!hold || !hold->held || core->closed_locked()) {
      envelope = core->push_locked(std::move(envelope));
      if (envelope) {
        lock.unlock();
        envelope.reset();
        return closed_reply<R>();
      }
      if (core->over_capacity_locked()) {
        if (!hold) hold = std::make_shared<Hold>();
        core->hold_locked(hold);
      }
      lock.unlock();
      return await_reply<R>(Pending<R>(std::move(state)));
    }
  }
  return send_when_released<A, R>(core, hold, std::move(envelope), Pending<R>(std::move(state)));
}

// Address::post and Recipient::post.
template <typename A, typename M>
Result<void> post(Core<A>* core, M&& message) {
  static_assert(check_handler<A, M>());
  if (!core) return std::unexpected(MailboxError::Closed);
  std::unique_ptr<Envelope<A>> envelope =
      std::make_unique<MessageEnvelope<A, M>>(std::move(message), nullptr);
  {
    std::lock_guard lock(core->hub().mutex);
    envelope = core->push_locked(std::move(envelope));
  }
  if (envelope) return std::unexpected(MailboxError::Closed);
  return {};
}

}  // namespace detail
}  // namespace actor
