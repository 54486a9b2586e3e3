// The process-wide registry of singleton actors, one per actor type.
//
//   actor::register_singleton(executor, generator);      // an actor started by hand
//   auto factory = actor::lookup<WorkspaceFactory>(executor);
//
// lookup() answers the registered address without checking that the actor
// still runs. Only when no actor of that type is registered does it start one:
// it registers the new actor's address at once and queues its creation to the
// event loop, so that the creation runs after lookup() has returned; messages
// sent meanwhile wait in the mailbox. The creation calls
//
//   static std::optional<A> create_default(const asio::any_io_executor&);
//
// and starts the result as a supervised actor. When it gives nothing (or
// throws: the exception is logged), the actor never runs: its mailbox closes
// and every send to the registered address fails with MailboxError::Closed.
//
// The registry belongs to the event loop (its io_context), which is the
// process's one loop; it releases its addresses when the loop is torn down.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include "actor/actor.h"
#include "actor/detail/guarded.h"
#include "actor/detail/hub.h"

namespace actor {

namespace detail {

// The registered address of A, if any.
template <typename A>
std::optional<Address<A>> registered(Hub& hub) {
  std::shared_ptr<void> entry;
  {
    std::lock_guard lock(hub.mutex);
    auto it = hub.singletons().find(std::type_index(typeid(A)));
    if (it != hub.singletons().end()) entry = it->second;
  }
  if (!entry) return std::nullopt;
  return *std::static_pointer_cast<Address<A>>(entry);  // copied outside the lock
}

// Registers `entry` unless `keep_existing` and one is there; gives the entry
// that stays registered. Once the loop is being torn down nothing is
// registered any more (the registry has released its addresses for good).
template <typename A>
std::shared_ptr<void> put(Hub& hub, std::shared_ptr<void> entry, bool keep_existing) {
  std::shared_ptr<void> replaced;
  {
    std::lock_guard lock(hub.mutex);
    if (!hub.open()) return entry;
    std::shared_ptr<void>& slot = hub.singletons()[std::type_index(typeid(A))];
    if (slot && keep_existing) {
      replaced = std::move(entry);
      entry = slot;
    } else {
      replaced = std::exchange(slot, entry);
    }
  }
  return entry;  // `replaced` is released here, outside the lock
}

}  // namespace detail

// Registers `address` as the singleton of type A, replacing any other.
template <typename A>
void register_singleton(const asio::any_io_executor& executor, const Address<A>& address) {
  detail::put<A>(*detail::hub_of(executor), std::make_shared<Address<A>>(address), false);
}

// The singleton of type A, started when none is registered (see above).
template <typename A>
Address<A> lookup(const asio::any_io_executor& executor) {
  std::shared_ptr<detail::Hub> hub = detail::hub_of(executor);
  if (auto address = detail::registered<A>(*hub)) return std::move(*address);

  auto context = std::make_unique<Context<A>>(executor);
  auto mine = std::make_shared<Address<A>>(context->address());
  std::shared_ptr<void> kept = detail::put<A>(*hub, mine, true);
  if (kept == mine) {
    asio::post(executor, [context = std::move(context), executor]() mutable {
      // A creation that fails, by an empty answer or by an exception (logged),
      // drops the context unstarted, and its mailbox closes.
      detail::guarded("actor::registry", "Can't create the singleton actor.", typeid(A).name(), [&] {
        std::optional<A> actor = A::create_default(executor);
        if (actor) context->start_supervised(std::move(*actor));
      });
    });
  }
  return *std::static_pointer_cast<Address<A>>(kept);
}

}  // namespace actor
