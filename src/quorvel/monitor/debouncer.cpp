#include "quorvel/monitor/debouncer.h"

#include <algorithm>

namespace quorvel::monitor {

Debouncer::Debouncer(std::chrono::milliseconds quiet, Clock clock)
    : quiet_(quiet), clock_(std::move(clock)) {}

void Debouncer::add(WatchEvent event) {
  if (event.paths.empty()) return;
  TimePoint now = clock_();
  const std::string& key = event.paths.back().native();
  auto found = by_path_.find(key);
  if (found == by_path_.end()) {
    held_.push_back(Held{key, now, {}});
    found = by_path_.emplace(key, std::prev(held_.end())).first;
  }
  Held& held = *found->second;
  held.last = now;
  if (std::find(held.events.begin(), held.events.end(), event) == held.events.end())
    held.events.push_back(std::move(event));
}

void Debouncer::add_error(WatchError error) { errors_.push_back(std::move(error)); }

std::optional<WatchBatch> Debouncer::take() {
  if (!errors_.empty()) {
    std::vector<WatchError> errors;
    errors.swap(errors_);
    return WatchBatch(std::unexpect, std::move(errors));
  }
  TimePoint now = clock_();
  std::vector<WatchEvent> events;
  for (auto it = held_.begin(); it != held_.end();) {
    if (now - it->last < quiet_) {
      ++it;
      continue;
    }
    for (auto& event : it->events) events.push_back(std::move(event));
    by_path_.erase(it->key);
    it = held_.erase(it);
  }
  if (events.empty()) return std::nullopt;
  return WatchBatch(std::move(events));
}

std::optional<Debouncer::TimePoint> Debouncer::next_deadline() const {
  if (!errors_.empty()) return clock_();
  std::optional<TimePoint> earliest;
  for (const Held& held : held_) {
    TimePoint due = held.last + quiet_;
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

}  // namespace quorvel::monitor
