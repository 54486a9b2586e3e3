// Subscriptions: the connections that show one workspace, and the pushing of
// reference states to them.
//
//   Subscriptions subscribers;
//   subscribers.subscribe(connection_recipient);        // twice: still one entry
//   subscribers.notify(Notification(state));            // one copy per live connection
//   subscribers.unsubscribe(connection_recipient);
//
// The registry holds its connections weakly: a subscription never keeps a
// connection alive, and the entry of a connection that has stopped is dropped
// at the next notify (or live). Entries are keyed by the identity of the
// connection's mailbox, so every recipient made from one connection's address
// is the same entry. Posting never waits: a slow host holds up no workspace.
//
// A registry belongs to its workspace actor and is touched only by its
// handlers on the event-loop thread; it takes no lock.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "actor/address.h"
#include "proto/quorvel.h"

namespace quorvel::workspace {

// The state of one media reference, pushed to a connection (posted).
struct Notification {
  Notification() = default;
  explicit Notification(proto::MediaReferenceState state_) : state(std::move(state_)) {}
  proto::MediaReferenceState state;
  friend bool operator==(const Notification&, const Notification&) = default;
};

class Subscriptions {
 public:
  // Adds the connection, unless it is subscribed already; true when it was not.
  bool subscribe(const actor::Recipient<Notification>& recipient);
  // Removes the connection; one that is not subscribed changes nothing. True
  // when it was subscribed.
  bool unsubscribe(const actor::Recipient<Notification>& recipient);
  // Appends the recipients of the connections still alive, in the registry's
  // order, and drops the entries of those that have stopped.
  void live(std::vector<actor::Recipient<Notification>>& out);
  // Posts a copy of the notification to every connection still alive.
  void notify(Notification notification);

  // The number of entries, stopped connections not yet dropped included.
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::unordered_map<const void*, actor::WeakRecipient<Notification>> entries_;
};

}  // namespace quorvel::workspace
