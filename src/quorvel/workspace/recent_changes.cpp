/*
 * Keeps each path's latest catch-up request with its stamps and time. Requests older than the
 * window are dropped before each check, so a monitor report matching the stamps is a repeat only
 * while the request is still fresh.
 */
#include "quorvel/workspace/recent_changes.h"

namespace quorvel::workspace {

bool RecentChanges::repeats(const std::filesystem::path& path, const db::FileStamps& stamps, bool from_monitor,
                            TimePoint now, std::chrono::milliseconds window) {
  while (!order_.empty() && now - order_.front().first > window) {
    auto found = by_path_.find(order_.front().second);
    // Erase only if the map still holds this queue item's request. A later catch-up for the same
    // path replaced it, and that request's own, newer queue item will forget it.
    if (found != by_path_.end() && found->second.at == order_.front().first) by_path_.erase(found);
    order_.pop_front();
  }
  if (from_monitor) {
    auto found = by_path_.find(path);
    return found != by_path_.end() && found->second.stamps.same_version(stamps);
  }
  by_path_.insert_or_assign(path, Entry{stamps, now});
  order_.emplace_back(now, path);
  return false;
}

}  // namespace quorvel::workspace
