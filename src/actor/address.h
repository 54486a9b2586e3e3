// Addresses of actors: how messages reach them.
//
// Address<A>     a strong address of an actor of type A. Copies share one
//                mailbox; the actor runs while a strong address exists (see
//                actor.h for the whole rule).
// WeakAddress<A> refers to the mailbox without keeping the actor alive; it
//                turns back into an Address while the actor still runs.
// Recipient<M>   a strong address of any actor that handles M, with the
//                actor's type erased. Recipients compare and hash by identity:
//                every recipient and address of one actor has the same id().
// WeakRecipient<M> the weak form of a Recipient.
//
// Every send either queues the message or fails with MailboxError::Closed
// when the actor has stopped. post() is safe from any thread; send() is for
// coroutines on the actor's event loop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "actor/detail/core.h"

namespace actor {

template <typename A>
class WeakAddress;
template <typename M>
class Recipient;
template <typename M>
class WeakRecipient;

namespace detail {

// A strong hold on a mailbox: every copy counts as a holder.
template <typename C>
class StrongRef {
 public:
  struct Adopt {};  // takes over a hold that was already counted

  StrongRef() = default;
  explicit StrongRef(std::shared_ptr<C> core) : core_(std::move(core)) {
    if (core_) core_->acquire();
  }
  StrongRef(Adopt, std::shared_ptr<C> core) noexcept : core_(std::move(core)) {}
  StrongRef(const StrongRef& other) : StrongRef(other.core_) {}
  StrongRef(StrongRef&&) noexcept = default;
  StrongRef& operator=(StrongRef other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~StrongRef() {
    if (core_) core_->release();
  }
  const std::shared_ptr<C>& get() const noexcept { return core_; }

 private:
  std::shared_ptr<C> core_;
};

// The held-back state of one copy of an address: a copy starts afresh.
class HoldSlot {
 public:
  HoldSlot() = default;
  HoldSlot(const HoldSlot&) noexcept {}
  HoldSlot(HoldSlot&&) noexcept = default;
  HoldSlot& operator=(const HoldSlot&) noexcept {
    hold_.reset();
    return *this;
  }
  HoldSlot& operator=(HoldSlot&&) noexcept = default;
  std::shared_ptr<Hold>& get() const noexcept { return hold_; }

 private:
  mutable std::shared_ptr<Hold> hold_;
};

}  // namespace detail

template <typename A>
class Address {
 public:
  // An empty address: every send fails with MailboxError::Closed.
  Address() = default;

  // Sends a request and gives an awaitable for its reply:
  //
  //   actor::Result<Count::Reply> n = co_await counter.send(Count{});
  //
  // The message is queued at once, in the call, even when the mailbox holds 16
  // or more messages, unless this copy of the address is held back: the copy
  // whose send makes the number of waiting messages exceed 16 is held back,
  // and its next send waits (when awaited) until the actor has taken a
  // message. A copy that sends once therefore never waits. The reply is
  // MailboxError::Closed when the mailbox has closed or the actor stopped
  // without answering. Stopping to wait (destroying the awaitable or the
  // coroutine awaiting it, or cancelling the await through Asio's per-operation
  // cancellation) abandons the request: if it is still queued, the actor drops
  // it without handling it. For coroutines on the actor's event loop.
  template <typename M>
  asio::awaitable<Result<reply_t<M>>> send(M message) const {
    return detail::send<A, M>(core_.get(), hold_.get(), std::move(message));
  }

  // Queues a message without waiting for a reply, whatever the number of
  // messages waiting. Safe from any thread. Fails only when the mailbox has
  // closed (the message is then dropped).
  template <typename M>
  Result<void> post(M message) const {
    return detail::post<A, M>(core_.get().get(), std::move(message));
  }

  // Whether the actor still takes messages.
  bool connected() const { return core_.get() && !core_.get()->closed(); }

  WeakAddress<A> downgrade() const { return WeakAddress<A>(core_.get()); }

  // The identity of the actor (its mailbox); null for an empty address.
  const void* id() const noexcept {
    return static_cast<const detail::CoreBase*>(core_.get().get());
  }

  friend bool operator==(const Address& a, const Address& b) noexcept {
    return a.core_.get() == b.core_.get();
  }

  // Takes a new strong hold on the mailbox. Used by the runtime.
  explicit Address(std::shared_ptr<detail::Core<A>> core) : core_(std::move(core)) {}

 private:
  using Ref = detail::StrongRef<detail::Core<A>>;
  explicit Address(Ref core) noexcept : core_(std::move(core)) {}

  friend class WeakAddress<A>;
  template <typename M>
  friend class Recipient;

  Ref core_;
  detail::HoldSlot hold_;
};

template <typename A>
class WeakAddress {
 public:
  WeakAddress() = default;

  // A strong address, unless the actor has stopped.
  std::optional<Address<A>> upgrade() const {
    std::shared_ptr<detail::Core<A>> core = core_.lock();
    if (!core || !core->try_acquire()) return std::nullopt;
    using Ref = typename Address<A>::Ref;
    return Address<A>(Ref(typename Ref::Adopt{}, std::move(core)));
  }

  const void* id() const noexcept { return id_; }

  // Whether messages wait in the actor's mailbox, not yet taken (false once
  // it has stopped). An actor's own background task uses it to let the
  // actor's loop take them before it goes on.
  bool has_waiting_messages() const {
    std::shared_ptr<detail::Core<A>> core = core_.lock();
    return core && core->has_queued();
  }

  explicit WeakAddress(const std::shared_ptr<detail::Core<A>>& core)
      : core_(core), id_(static_cast<const detail::CoreBase*>(core.get())) {}

 private:
  template <typename M>
  friend class WeakRecipient;

  std::weak_ptr<detail::Core<A>> core_;
  const void* id_ = nullptr;
};

namespace detail {

// How a Recipient<M> reaches the mailbox of its actor, whose type it erased.
template <typename M>
struct RecipientOps {
  Result<void> (*post)(CoreBase* core, M&& message);
  asio::awaitable<Result<reply_t<M>>> (*send)(const std::shared_ptr<CoreBase>& core,
                                              std::shared_ptr<Hold>& hold, M&& message);
};

template <typename A, typename M>
inline constexpr RecipientOps<M> kRecipientOps{
    [](CoreBase* core, M&& message) {
      return detail::post<A, M>(static_cast<Core<A>*>(core), std::move(message));
    },
    [](const std::shared_ptr<CoreBase>& core, std::shared_ptr<Hold>& hold, M&& message) {
      return detail::send<A, M>(std::static_pointer_cast<Core<A>>(core), hold, std::move(message));
    },
};

}  // namespace detail

template <typename M>
class Recipient {
 public:
  Recipient() = default;
  template <typename A>
    requires detail::Handles<A, M>
  Recipient(const Address<A>& address)  // NOLINT: an address is a recipient
      : core_(address.core_.get()), ops_(&detail::kRecipientOps<A, M>) {}

  // As Address::send.
  asio::awaitable<Result<reply_t<M>>> send(M message) const {
    if (!core_.get()) return detail::closed_reply<reply_t<M>>();
    return ops_->send(core_.get(), hold_.get(), std::move(message));
  }
  // As Address::post.
  Result<void> post(M message) const {
    if (!core_.get()) return std::unexpected(MailboxError::Closed);
    return ops_->post(core_.get().get(), std::move(message));
  }
  bool connected() const { return core_.get() && !core_.get()->closed(); }
  WeakRecipient<M> downgrade() const { return WeakRecipient<M>(core_.get(), ops_); }

  const void* id() const noexcept { return core_.get().get(); }
  friend bool operator==(const Recipient& a, const Recipient& b) noexcept {
    return a.core_.get() == b.core_.get();
  }

 private:
  friend class WeakRecipient<M>;
  using Ref = detail::StrongRef<detail::CoreBase>;
  Recipient(Ref core, const detail::RecipientOps<M>* ops) noexcept
      : core_(std::move(core)), ops_(ops) {}

  Ref core_;
  const detail::RecipientOps<M>* ops_ = nullptr;
  detail::HoldSlot hold_;
};

template <typename M>
class WeakRecipient {
 public:
  WeakRecipient() = default;
  template <typename A>
    requires detail::Handles<A, M>
  WeakRecipient(const WeakAddress<A>& address)  // NOLINT: a weak address is a weak recipient
      : core_(address.core_), ops_(&detail::kRecipientOps<A, M>), id_(address.id_) {}

  // A recipient, unless the actor has stopped.
  std::optional<Recipient<M>> upgrade() const {
    std::shared_ptr<detail::CoreBase> core = core_.lock();
    if (!core || !core->try_acquire()) return std::nullopt;
    using Ref = detail::StrongRef<detail::CoreBase>;
    return Recipient<M>(Ref(Ref::Adopt{}, std::move(core)), ops_);
  }

  // The identity of the actor, the same as its recipients' id(); it stays
  // unique while this weak recipient exists, even after the actor stopped.
  const void* id() const noexcept { return id_; }

 private:
  friend class Recipient<M>;
  WeakRecipient(const std::shared_ptr<detail::CoreBase>& core, const detail::RecipientOps<M>* ops)
      : core_(core), ops_(ops), id_(core.get()) {}

  std::weak_ptr<detail::CoreBase> core_;
  const detail::RecipientOps<M>* ops_ = nullptr;
  const void* id_ = nullptr;
};

}  // namespace actor

template <typename M>
struct std::hash<actor::Recipient<M>> {
  std::size_t operator()(const actor::Recipient<M>& r) const noexcept {
    return std::hash<const void*>()(r.id());
  }
};

template <typename A>
struct std::hash<actor::Address<A>> {
  std::size_t operator()(const actor::Address<A>& a) const noexcept {
    return std::hash<const void*>()(a.id());
  }
};
