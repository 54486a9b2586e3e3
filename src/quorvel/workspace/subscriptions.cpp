#include "quorvel/workspace/subscriptions.h"

namespace quorvel::workspace {

bool Subscriptions::subscribe(const actor::Recipient<Notification>& recipient) {
  if (!recipient.connected()) return false;  // a stopped connection is equal to no entry
  auto [entry, inserted] = entries_.try_emplace(recipient.id(), recipient.downgrade());
  if (inserted) return true;
  // An entry whose connection stopped may have left its identity behind; a
  // live connection with that identity takes its place.
  if (entry->second.upgrade()) return false;
  entry->second = recipient.downgrade();
  return true;
}

bool Subscriptions::unsubscribe(const actor::Recipient<Notification>& recipient) {
  auto entry = entries_.find(recipient.id());
  if (entry == entries_.end()) return false;
  // An entry of a stopped connection equals nothing and stays until notify.
  if (!entry->second.upgrade()) return false;
  entries_.erase(entry);
  return true;
}

void Subscriptions::live(std::vector<actor::Recipient<Notification>>& out) {
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    if (auto recipient = entry->second.upgrade()) {
      out.push_back(std::move(*recipient));
      ++entry;
    } else {
      entry = entries_.erase(entry);
    }
  }
}

void Subscriptions::notify(Notification notification) {
  std::vector<actor::Recipient<Notification>> recipients;
  recipients.reserve(entries_.size());
  live(recipients);
  for (const auto& recipient : recipients) {
    // A mailbox that closed meanwhile drops the copy without a word.
    (void)recipient.post(notification);
  }
}

}  // namespace quorvel::workspace
