// The scheduler of snapshot generation: who renders what next.
//
// The Scheduler is the one owner of the state of generation. It holds, per
// snapshot (named by its output file, which is one per show, asset and
// transformation), the newest render wanted: the request's sequence (from
// next_sequence(), growing with every request), the content to render, its
// priority, and whether a fault of the machine holds it. It is a
// deterministic state machine: no I/O, no timers, no threads; the time comes
// in as an argument. The GeneratorPool (pool.h) drives it with its children,
// the simulation drives it with fake ones.
//
//   Scheduler scheduler;
//   scheduler.want(ticket, request, now);            // request.sequence set by the sender
//   while (auto work = scheduler.next(now)) hand(*work);   // to idle children
//   for (Ticket t : scheduler.rendered(output)) answer(t, outcome);
//
// RULES.
//   Newest wins    A request older (by sequence) than one already wanted or
//                  rendering for its snapshot is joined to the newer one: it
//                  is answered with the newer one's outcome, which carries the
//                  newer sequence, so its sender knows it was superseded.
//                  A newer request replaces the wanted one's content and
//                  keeps its place in line.
//   Once at a time One snapshot is never handed out twice at once; asked
//                  again while it renders, it renders once more afterwards,
//                  with the newest content only.
//   Priority       Host-asked work before background work (a background
//                  request that meets a host-asked one for the same snapshot
//                  is served as host-asked); within each, the shows take
//                  turns (the one served longest ago first), and a show's
//                  requests go in their order of arrival.
//   Holds          A request sent again after a fault of the machine
//                  (GenerateRequest::held) waits its snapshot's own back-off
//                  first: hold_first, doubled at each hold in a row of that
//                  snapshot, at most hold_longest. None waits behind another.
//                  release() makes a show's held work due at once (the
//                  machine has taken a write). A hold that has lasted
//                  hold_warning is reported once by long_hold().
//   Untaken        Work that no child took goes back in line, not counted.
//
// Tickets are the owner's numbers for whoever awaits an answer; the scheduler
// only says which tickets an answer goes to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/generator/generator.h"

namespace quorvel::generator {

// The next sequence of the process: every call answers a larger one.
Sequence next_sequence();

using Ticket = std::uint64_t;

struct SchedulerOptions {
  std::chrono::milliseconds hold_first{250};
  std::chrono::milliseconds hold_longest{30'000};
  std::chrono::milliseconds hold_warning{std::chrono::minutes(10)};
};

// Work handed to a child.
struct Dispatch {
  GenerateRequest request;
};

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  explicit Scheduler(SchedulerOptions options = {}) : options_(options) {}

  // A render of `request` is wanted (its output names the snapshot, its
  // sequence orders it, its `held` says a fault of the machine held it).
  // Answers whether it is taken: a request of a snapshot forgotten through
  // its sequence is not (it is answered at once, without a render).
  bool want(Ticket ticket, GenerateRequest request, TimePoint now);

  // Whether next(now) would hand out work.
  bool has_work(TimePoint now) const;

  // The next work to hand to an idle child (marked as rendering), or none
  // when nothing may start now.
  std::optional<Dispatch> next(TimePoint now);

  // The render of `output` has ended with an answer: the tickets to answer.
  // The snapshot may be wanted again already (asked meanwhile): next() hands
  // it out. A hold ends with a request that is not held, with release() or
  // with forget(): the answer alone does not say whether the outcome was
  // saved.
  std::vector<Ticket> rendered(const std::filesystem::path& output);

  // The render of `output` went to no child: it is wanted again (unless a
  // newer request took its place, which then answers its tickets too), or,
  // when its snapshot was forgotten meanwhile, dropped: the tickets returned
  // are answered without a render.
  std::vector<Ticket> untaken(const std::filesystem::path& output);

  // The snapshots are gone, each with the requests up to its sequence: what
  // waits for them is answered without a render (the tickets returned), and
  // such a request that comes later is refused by want(); a render under way
  // ends as it will (or, untaken, is not handed out again).
  std::vector<Ticket> forget(const std::vector<std::pair<std::filesystem::path, Sequence>>& snapshots);

  // The machine takes writes again for `show`: its held work is due now, and
  // the back-off of its snapshots starts afresh.
  void release(const std::string& show, TimePoint now);

  // When held work next falls due after `now`; none when nothing is held.
  std::optional<TimePoint> next_due(TimePoint now) const;

  // The number of snapshots held, once, when a hold has lasted
  // hold_warning; none otherwise (again after every hold has ended).
  std::optional<std::size_t> long_hold(TimePoint now);

  // Every ticket waiting or rendering (the owner ends); the scheduler is empty afterwards.
  std::vector<Ticket> drop_all();

  // Drops waiting work none of whose tickets `alive` accepts.
  template <typename Alive>
  void drop_abandoned(Alive alive);

  std::size_t waiting() const;
  std::size_t rendering() const;
  // The snapshots held and waiting or rendering.
  std::size_t held() const;

 private:
  struct Wanted {
    GenerateRequest request;
    std::vector<Ticket> tickets;  // the newest last
    std::uint64_t arrival = 0;
    std::optional<TimePoint> due;  // held: not before
  };
  struct Rendering {
    GenerateRequest request;
    std::vector<Ticket> tickets;
  };
  struct Entry {
    std::string show;
    std::optional<Wanted> wanted;
    std::optional<Rendering> rendering;
    std::uint32_t holds = 0;  // holds in a row, for the back-off
    std::optional<TimePoint> held_since;
  };

  std::chrono::milliseconds hold_pause(std::uint32_t holds) const;
  static bool may_start(const Entry& entry, TimePoint now);
  // Held and waiting or rendering (an entry that only remembers its back-off
  // until the held request comes again is not).
  static bool held_now(const Entry& entry);
  void erase_if_idle(std::map<std::filesystem::path, Entry>::iterator entry);

  SchedulerOptions options_;
  std::map<std::filesystem::path, Entry> entries_;
  std::map<std::string, std::uint64_t> served_;  // per show: when it was last served
  // Snapshots that are gone, with the newest request then: requests still on
  // their way are refused. The oldest are let go past kMostForgotten.
  static constexpr std::size_t kMostForgotten = 4096;
  std::map<std::filesystem::path, Sequence> forgotten_;
  std::uint64_t arrivals_ = 0;
  std::uint64_t dispatches_ = 0;
  bool warned_ = false;
};

template <typename Alive>
void Scheduler::drop_abandoned(Alive alive) {
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    auto current = entry++;
    std::optional<Wanted>& wanted = current->second.wanted;
    if (!wanted) continue;
    bool any = false;
    for (Ticket ticket : wanted->tickets) any = any || alive(ticket);
    if (any) continue;
    wanted.reset();
    erase_if_idle(current);
  }
}

}  // namespace quorvel::generator
