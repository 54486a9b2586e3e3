/*
 * Applies the Debouncer's hold-and-release rules. add files each event under its path's entry in a
 * list kept in arrival order, with a hash map from path string to list iterator for lookup. take
 * releases errors first, otherwise every path that is quiet or full. next_deadline works out from
 * the same fields when take will next give something. All three read the injected clock, and take
 * and next_deadline share last_release_ to keep batches a tick apart.
 */
#include "quorvel/monitor/debouncer.h"

#include <algorithm>

namespace quorvel::monitor {

Debouncer::Debouncer(std::chrono::milliseconds quiet, Clock clock)
    : quiet_(quiet), clock_(std::move(clock)) {}

bool Debouncer::add(WatchEvent event) {
  if (event.paths.empty()) return false;
  TimePoint now = clock_();
  const std::string& key = event.paths.back().native();
  auto found = by_path_.find(key);
  if (found == by_path_.end()) {
    // A new path goes to the tail of the list, and the map keeps an iterator to it; std::list
    // iterators stay valid when other entries are erased.
    held_.push_back(Held{key, now, {}});
    found = by_path_.emplace(key, std::prev(held_.end())).first;
  }
  Held& held = *found->second;
  // The time is updated even for a duplicate, so repeated writes keep pushing the path's release
  // later: writes at 0 through 1500 release at 3500.
  held.last = now;
  if (std::find(held.events.begin(), held.events.end(), event) != held.events.end()) return false;
  held.events.push_back(std::move(event));
  // Only the event that fills the share makes it due; later ones go with it.
  if (held.full || held.events.size() < kMaxHeldPerPath) return false;
  held.full = true;
  return true;
}

void Debouncer::add_error(WatchError error) { errors_.push_back(std::move(error)); }

std::optional<WatchBatch> Debouncer::take() {
  TimePoint now = clock_();
  // With quiet at 2000 ms the tick is 500: after a release at 2000, a take at 2499 gives nothing
  // and one at 2500 may.
  if (last_release_ && now - *last_release_ < tick()) return std::nullopt;
  if (!errors_.empty()) {
    std::vector<WatchError> errors;
    errors.swap(errors_);
    last_release_ = now;
    return WatchBatch(std::unexpect, std::move(errors));
  }
  std::vector<WatchEvent> events;
  for (auto it = held_.begin(); it != held_.end();) {
    // A path whose last event came at 1000 stays held at 2999 (1999 < 2000) and is released at
    // 3000.
    if (!it->full && now - it->last < quiet_) {
      ++it;
      continue;
    }
    for (auto& event : it->events) events.push_back(std::move(event));
    by_path_.erase(it->key);
    it = held_.erase(it);
  }
  if (events.empty()) return std::nullopt;
  last_release_ = now;
  return WatchBatch(std::move(events));
}

std::optional<Debouncer::TimePoint> Debouncer::next_deadline() const {
  std::optional<TimePoint> earliest;
  if (!errors_.empty()) earliest = clock_();
  for (const Held& held : held_) {
    // A full path is due at its last event, so it is already due.
    TimePoint due = held.full ? held.last : held.last + quiet_;
    if (!earliest || due < *earliest) earliest = due;
  }
  // Anything due within a tick of the last release is moved to the end of that tick.
  if (earliest && last_release_ && *earliest < *last_release_ + tick())
    earliest = *last_release_ + tick();
  return earliest;
}

}  // namespace quorvel::monitor
