/*
 * Keeps one entry per output path. want() records a request in the entry's wanted slot or merges
 * it into a newer one, and next() moves the best startable wanted slot into the rendering slot.
 * rendered(), untaken(), forget() and drop_all() then take slots out and return the tickets to
 * answer. served_ holds each show's last dispatch number and arrivals_ numbers new wanted slots;
 * together they order the line. forgotten_ refuses requests at or below a gone snapshot's
 * sequence, and an entry is erased once it has no slot and no hold count.
 */
#include "quorvel/generator/scheduler.h"

#include <algorithm>
#include <atomic>
#include <tuple>
#include <utility>

namespace quorvel::generator {

Sequence next_sequence() {
  static std::atomic<Sequence> last{0};
  // fetch_add returns the old value, so the first call answers 1; want() relies on 0 never being a
  // real sequence.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::chrono::milliseconds Scheduler::hold_pause(std::uint32_t holds) const {
  // holds counts this hold too, so the first hold in a row passes 0 and pauses hold_first; zero
  // also passes 0 rather than wrapping below.
  return doubling_pause(options_.hold_first, options_.hold_longest, holds > 0 ? holds - 1 : 0);
}

void Scheduler::erase_if_idle(std::map<std::filesystem::path, Entry>::iterator entry) {
  const Entry& e = entry->second;
  // An entry with a hold count stays, so the back-off keeps doubling when the held request comes
  // again.
  if (!e.wanted && !e.rendering && e.holds == 0) entries_.erase(entry);
}

bool Scheduler::want(Ticket ticket, GenerateRequest request, TimePoint now) {
  if (auto gone = forgotten_.find(request.output); gone != forgotten_.end()) {
    // Made before the snapshot went: refusing it lets the caller answer it at once.
    if (request.sequence <= gone->second) return false;
    forgotten_.erase(gone);  // made again
  }
  Entry& entry = entries_[request.output];
  entry.show = request.show;
  // 0 stands for an absent slot, below every real sequence.
  const Sequence newest = std::max(entry.wanted ? entry.wanted->request.sequence : 0,
                                   entry.rendering ? entry.rendering->request.sequence : 0);
  if (request.sequence < newest) {
    // Superseded before it got its turn: it learns the newer outcome.
    if (entry.wanted) {
      // Put first, keeping tickets oldest to newest; only a waiting request can still be promoted
      // by asked.
      entry.wanted->tickets.insert(entry.wanted->tickets.begin(), ticket);
      entry.wanted->request.asked = entry.wanted->request.asked || request.asked;
    } else {
      entry.rendering->tickets.insert(entry.rendering->tickets.begin(), ticket);
    }
    return true;
  }
  std::optional<TimePoint> due;
  if (request.held) {
    ++entry.holds;
    // With the default options, the third held request in a row gets holds 3, so its pause is 1 s,
    // after 250 ms and then 500 ms.
    due = now + hold_pause(entry.holds);
    // Kept from the first hold of the run so long_hold measures the whole run.
    if (!entry.held_since) entry.held_since = now;
  } else {
    entry.holds = 0;
    entry.held_since.reset();
  }
  if (entry.wanted) {
    // The newest content in the older one's place in line.
    request.asked = request.asked || entry.wanted->request.asked;
    entry.wanted->request = std::move(request);
    entry.wanted->tickets.push_back(ticket);
    entry.wanted->due = due;
    return true;
  }
  // arrivals_ orders this slot among other waiting entries; a merged slot keeps its number.
  entry.wanted = Wanted{std::move(request), {ticket}, arrivals_++, due};
  return true;
}

bool Scheduler::held_now(const Entry& entry) {
  return entry.held_since && (entry.wanted || entry.rendering);
}

bool Scheduler::may_start(const Entry& entry, TimePoint now) {
  return entry.wanted && !entry.rendering && (!entry.wanted->due || *entry.wanted->due <= now);
}

bool Scheduler::has_work(TimePoint now) const {
  return std::ranges::any_of(entries_, [now](const auto& entry) { return may_start(entry.second, now); });
}

std::optional<Dispatch> Scheduler::next(TimePoint now) {
  std::map<std::filesystem::path, Entry>::iterator best = entries_.end();
  std::tuple<bool, std::uint64_t, std::uint64_t> best_key;
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    const Entry& e = entry->second;
    if (!may_start(e, now)) continue;
    const auto served = served_.find(e.wanted->request.show);
    // Tuples compare in order. Asked work has false first and so wins; then the lower last-served
    // number wins, with 0 for a show never served. Example: a show served at dispatch 1 loses to
    // an unserved show, and the arrival number breaks ties.
    const std::tuple key(!e.wanted->request.asked, served == served_.end() ? 0 : served->second, e.wanted->arrival);
    if (best == entries_.end() || key < best_key) {
      best = entry;
      best_key = key;
    }
  }
  if (best == entries_.end()) return std::nullopt;
  Entry& e = best->second;
  // Pre-increment keeps served numbers at 1 or more, above the 0 of shows never served.
  served_[e.wanted->request.show] = ++dispatches_;
  e.rendering = Rendering{e.wanted->request, std::move(e.wanted->tickets)};
  e.wanted.reset();
  return Dispatch{e.rendering->request};
}

std::vector<Ticket> Scheduler::rendered(const std::filesystem::path& output) {
  auto entry = entries_.find(output);
  if (entry == entries_.end() || !entry->second.rendering) return {};
  std::vector<Ticket> tickets = std::move(entry->second.rendering->tickets);
  entry->second.rendering.reset();
  erase_if_idle(entry);
  return tickets;
}

std::vector<Ticket> Scheduler::untaken(const std::filesystem::path& output) {
  auto entry = entries_.find(output);
  if (entry == entries_.end() || !entry->second.rendering) return {};
  Entry& e = entry->second;
  Rendering back = std::move(*e.rendering);
  e.rendering.reset();
  // Only when nothing newer waits and the forgotten sequence covers this render.
  if (auto gone = forgotten_.find(output); !e.wanted && gone != forgotten_.end() &&
                                           back.request.sequence <= gone->second) {
    // Its snapshot went while it was under way: it is not rendered now.
    erase_if_idle(entry);
    return std::move(back.tickets);
  }
  if (e.wanted) {
    // A newer request waits: it answers these tickets too.
    e.wanted->tickets.insert(e.wanted->tickets.begin(), back.tickets.begin(), back.tickets.end());
    e.wanted->request.asked = e.wanted->request.asked || back.request.asked;
    // Arrival 0 is no larger than any other, so the merged slot goes ahead of what waits in its
    // tier and show turn.
    e.wanted->arrival = 0;
    return {};
  }
  // First in line again: it was handed out before everything that waits.
  e.wanted = Wanted{std::move(back.request), std::move(back.tickets), 0, std::nullopt};
  return {};
}

std::vector<Ticket> Scheduler::forget(const std::vector<std::pair<std::filesystem::path, Sequence>>& snapshots) {
  std::vector<Ticket> tickets;
  for (const auto& [output, through] : snapshots) {
    Sequence& remembered = forgotten_[output];
    remembered = std::max(remembered, through);
    // Past the cap the smallest remembered sequence is let go, which can be the one just recorded.
    if (forgotten_.size() > kMostForgotten)
      forgotten_.erase(std::ranges::min_element(forgotten_, {}, [](const auto& gone) { return gone.second; }));
    auto entry = entries_.find(output);
    if (entry == entries_.end()) continue;
    Entry& e = entry->second;
    // The rendering slot is left alone; it ends through rendered() or untaken().
    if (e.wanted) tickets.insert(tickets.end(), e.wanted->tickets.begin(), e.wanted->tickets.end());
    e.wanted.reset();
    e.holds = 0;
    e.held_since.reset();
    erase_if_idle(entry);
  }
  return tickets;
}

void Scheduler::release(const std::string& show, TimePoint now) {
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    auto current = entry++;
    Entry& e = current->second;
    if (e.show != show) continue;
    e.holds = 0;
    if (e.wanted && e.wanted->due) {
      e.wanted->due = now;  // still held until its render says otherwise
    } else {
      e.held_since.reset();
    }
    erase_if_idle(current);
  }
}

std::optional<Scheduler::TimePoint> Scheduler::next_due(TimePoint now) const {
  std::optional<TimePoint> first;
  for (const auto& [output, e] : entries_) {
    // Only waiting, not rendering, held work whose due time is still ahead counts; anything
    // already due is not a future wake-up.
    if (!e.wanted || e.rendering || !e.wanted->due || *e.wanted->due <= now) continue;
    if (!first || *e.wanted->due < *first) first = e.wanted->due;
  }
  return first;
}

std::optional<std::size_t> Scheduler::long_hold(TimePoint now) {
  std::size_t count = 0;
  bool long_enough = false;
  for (const auto& [output, e] : entries_) {
    if (!held_now(e)) continue;
    ++count;
    // One hold that has lasted hold_warning is enough to report the count of all held entries.
    long_enough = long_enough || now - *e.held_since >= options_.hold_warning;
  }
  // Reporting is rearmed only when no entry is held at all, so a continuing hold reports once.
  if (count == 0) warned_ = false;
  if (!long_enough || warned_) return std::nullopt;
  warned_ = true;
  return count;
}

std::vector<Ticket> Scheduler::drop_all() {
  std::vector<Ticket> tickets;
  for (auto& [output, e] : entries_) {
    // Unlike forget(), rendering tickets are returned too, since the entries are cleared.
    if (e.rendering) tickets.insert(tickets.end(), e.rendering->tickets.begin(), e.rendering->tickets.end());
    if (e.wanted) tickets.insert(tickets.end(), e.wanted->tickets.begin(), e.wanted->tickets.end());
  }
  entries_.clear();
  return tickets;
}

std::size_t Scheduler::waiting() const {
  // An entry that is rendering and also wanted again counts here as well.
  return static_cast<std::size_t>(std::ranges::count_if(entries_, [](const auto& e) { return e.second.wanted.has_value(); }));
}

std::size_t Scheduler::rendering() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(entries_, [](const auto& e) { return e.second.rendering.has_value(); }));
}

std::size_t Scheduler::held() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(entries_, [](const auto& e) { return held_now(e.second); }));
}

}  // namespace quorvel::generator
