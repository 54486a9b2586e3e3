#include "quorvel/workspace/subscriptions.h"

namespace quorvel::workspace {

void Subscriptions::subscribe(const actor::Recipient<Notification>& recipient) {
  if (!recipient.connected()) return;  // a stopped connection is equal to no entry
  auto [entry, inserted] = entries_.try_emplace(recipient.id(), recipient.downgrade());
  // An entry whose connection stopped may have left its identity behind; a
  // live connection with that identity takes its place.
  if (!inserted && !entry->second.upgrade()) entry->second = recipient.downgrade();
}

void Subscriptions::unsubscribe(const actor::Recipient<Notification>& recipient) {
  auto entry = entries_.find(recipient.id());
  if (entry == entries_.end()) return;
  // An entry of a stopped connection equals nothing and stays until notify.
  if (entry->second.upgrade()) entries_.erase(entry);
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
