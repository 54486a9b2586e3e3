// A seeded simulation of snapshot generation: the workspaces' book of
// requests (generation_book.h) and the pool's scheduler (scheduler.h), driven
// on one thread with a clock of its own by fake children, a disk, catalogue
// stores and hosts that act at random. Children answer, crash, hang past the
// deadline, end while idle, fail to start or answer slowly; the disk fills
// and empties; stores refuse writes; files change; hosts Add, Remove,
// Duplicate, ApplyTransformation, Trigger and Start.
//
// After every step it checks what must always hold (nothing pushed for a
// reference after its removal, one reference's pushes in the order of its
// requests, never two renders of one snapshot at once, at most four tries of
// a file version); at the end, with every passing fault cleared, it checks
// the outcome against a single first-in-first-out generator: every reference
// ends in the state that generator gives (ready for a file that renders,
// failed after four tries for one that does not), its thumbnail shows the
// newest look, the listing agrees with the last push, and nothing stays
// scheduled or held.
//
// ZQ_SIM_SEEDS sets how many seeds run (10,000 by default); ZQ_SIM_SEED runs
// one, as the line printed for a failing seed says.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvel/generator/scheduler.h"
#include "quorvel/workspace/generation_book.h"

namespace quorvel::workspace {
namespace {

using namespace std::chrono_literals;
using model::SnapshotId;
using model::Uuid;
using generator::Fault;
using generator::GenerateRequest;
using generator::Scheduler;
using generator::Sequence;
using generator::Ticket;
using Clock = Scheduler::Clock;
using TimePoint = Scheduler::TimePoint;

constexpr std::chrono::milliseconds kDeadline = 60s;
constexpr int kMaxTries = 4;

// How a version of a media file renders.
enum class Kind { Good, Bad, Crashes, Hangs };

Uuid uuid_of(int number) {
  Uuid::Bytes bytes{};
  bytes[14] = static_cast<std::uint8_t>(number >> 8);
  bytes[15] = static_cast<std::uint8_t>(number & 0xff);
  bytes[0] = 1;
  return Uuid(bytes);
}

struct Asset {
  int show = 0;
  int version = 0;
  Kind kind = Kind::Good;
};

enum class State { Scheduled, Ready, Failed };

// A snapshot record of the catalogue.
struct Record {
  int show = 0;
  int asset = 0;
  int transformation = 0;  // 0: none
  int look = 0;            // the transformation's current look
  bool asked = false;
  State state = State::Scheduled;
  int tries = 0;
  std::string saved;  // the look of the outcome saved ready
};

struct Reference {
  SnapshotId snapshot;
  bool removed = false;
};

struct Push {
  State state = State::Scheduled;
  std::string look;
  Sequence sequence = 0;
  bool removed = false;
};

// A request on its way from a workspace to the scheduler (a generation task
// preparing on the blocking pool): they may arrive in any order.
struct Transit {
  TimePoint arrives;
  Ticket ticket;
  GenerateRequest request;
};

struct Child {
  bool alive = true;         // a child runs in this place
  bool dies_idle = false;    // it has ended while idle: it takes nothing
  TimePoint restart_at{};    // when a place without a child starts one
  std::optional<GenerateRequest> job;
  TimePoint done_at{};
  Kind kind = Kind::Good;
  std::string look;
};

class Simulation {
 public:
  // `tracing`: every step is noted for trace() (a replayed seed).
  Simulation(std::uint64_t seed, bool tracing) : random_(seed), tracing_(tracing) {
    children_.resize(pick(1, 3));
    steps_ = pick(40, 140);
  }

  // The run; the first broken rule, or nothing.
  std::optional<std::string> run() {
    for (int step = 0; step < steps_ && !failure_; ++step) {
      act();
      check_always();
    }
    // Every passing fault clears; the work runs out.
    disk_full_ = false;
    store_closed_ = false;
    start_failing_until_ = now_;
    for (int round = 0; round < 200'000 && !failure_ && advance(); ++round) check_always();
    if (!failure_) check_end();
    return failure_;
  }

  std::string trace() const {
    std::ostringstream out;
    for (const auto& line : trace_) out << line << "\n";
    return out.str();
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  template <typename... Args>
  void note(fmt::format_string<Args...> format, Args&&... args) {
    if (tracing_ && trace_.size() < 4000)
      trace_.push_back(fmt::format("{:>9} ms  {}", ms(now_), fmt::format(format, std::forward<Args>(args)...)));
  }
  static long long ms(TimePoint t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }
  void fail(std::string what) {
    if (!failure_) failure_ = std::move(what);
  }

  static std::string show_name(int show) { return fmt::format("show{}", show); }
  static std::string output_of(const SnapshotId& id) {
    return fmt::format("{}-{}.jpg", id.asset_uuid.to_string(), id.transformation_uuid.to_string());
  }
  std::string content(const Record& record) const {
    return fmt::format("look {} of version {}", record.look, assets_.at(record.asset).version);
  }
  static Kind random_kind(Simulation& sim) {
    const int roll = sim.pick(1, 100);
    if (roll <= 82) return Kind::Good;
    if (roll <= 90) return Kind::Bad;
    if (roll <= 96) return Kind::Crashes;
    return Kind::Hangs;
  }

  // ---- the workspace ----

  void request(const SnapshotId& id, bool asked, bool held = false) {
    Record& record = records_.at(id);
    const Sequence sequence = books_[record.show].request(id);
    const Ticket ticket = ++tickets_;
    ticket_of_[ticket] = {id, sequence};
    GenerateRequest request(fmt::format("asset{}", record.asset), output_of(id));
    request.asked = asked;
    request.show = show_name(record.show);
    request.sequence = sequence;
    request.held = held;
    note("request {} seq {}{}{}", output_of(id).substr(30), sequence, asked ? " asked" : "",
                     held ? " held" : "");
    transit_.push_back(Transit{now_ + std::chrono::milliseconds(pick(0, 20)), ticket, std::move(request)});
  }

  void push(const SnapshotId& id, Sequence sequence) {
    const Record& record = records_.at(id);
    for (auto& [number, reference] : references_) {
      if (reference.removed || reference.snapshot != id) continue;
      pushes_[number].push_back(Push{record.state, record.saved, sequence, false});
    }
  }

  // An answer for `ticket`: the render of the request with `rendered` (0: none).
  void outcome(Ticket ticket, Sequence rendered, std::optional<Fault> fault, const std::string& look) {
    const auto [id, sequence] = ticket_of_.at(ticket);
    ticket_of_.erase(ticket);
    const auto record = records_.find(id);
    const int show = record != records_.end() ? record->second.show : shows_of_.at(id);
    const GenerationBook::Verdict verdict = books_[show].outcome(id, sequence, rendered != sequence);
    if (!verdict.take) return;
    if (record == records_.end()) {
      // Removed while it rendered: the save finds no record, the file goes.
      if (!fault) disk_.erase(output_of(id));
      return;
    }
    Record& r = record->second;
    if (fault == Fault::Machine || store_closed_) {
      note("held {}", output_of(id).substr(30));
      if (!verdict.newer_pending) request(id, r.asked, true);
      return;
    }
    if (!fault) {
      r.state = State::Ready;
      r.saved = look;
    } else {
      r.state = State::Failed;
      ++r.tries;
      saved_failures_[{id, content(r)}]++;
    }
    scheduler_.release(show_name(show), now_);
    push(id, sequence);
    if (r.state == State::Failed && r.tries <= kMaxTries - 1 && !verdict.newer_pending) request(id, r.asked);
  }

  // ---- the pool ----

  void answer(const std::vector<Ticket>& tickets, Sequence rendered, std::optional<Fault> fault,
              const std::string& look) {
    for (Ticket ticket : tickets) outcome(ticket, rendered, fault, look);
  }

  void dispatch() {
    for (Child& child : children_) {
      if (!child.alive && now_ >= child.restart_at) {
        if (now_ < start_failing_until_) {
          child.restart_at = now_ + 100ms;  // a start that fails counts against no file
        } else {
          child = Child{};
        }
      }
    }
    if (now_ < resting_until_) return;
    for (Child& child : children_) {
      if (!child.alive || child.job || !scheduler_.has_work(now_)) continue;
      std::optional<generator::Dispatch> work = scheduler_.next(now_);
      if (rendering_.contains(work->request.output)) fail("two renders of one snapshot at once");
      if (child.dies_idle) {
        // It ended while idle: it never takes the request, which waits for a fresh child.
        note("untaken by a child that ended while idle");
        scheduler_.untaken(work->request.output);
        child = Child{};
        child.alive = now_ >= start_failing_until_;
        child.restart_at = now_ + 100ms;
        resting_until_ = now_ + 1ms;
        return;
      }
      rendering_.insert(work->request.output);
      const int asset = std::stoi(work->request.input.string().substr(5));
      child.kind = assets_.at(asset).kind;
      child.look = look_of(work->request.output);
      if (child.look == "gone") fail("a snapshot rendered after it was gone");
      child.done_at = now_ + (child.kind == Kind::Hangs ? kDeadline
                                                        : std::chrono::milliseconds(chance(10) ? pick(200, 2000) : pick(1, 40)));
      child.job = std::move(work->request);
    }
  }

  // The look a render of the snapshot shows: its content at the moment it is rendered.
  std::string look_of(const std::filesystem::path& output) const {
    for (const auto& [id, record] : records_)
      if (output_of(id) == output) return content(record);
    return "gone";
  }

  void finish(Child& child) {
    GenerateRequest job = std::move(*child.job);
    child.job.reset();
    rendering_.erase(job.output);
    std::optional<Fault> fault;
    switch (child.kind) {
      case Kind::Good:
        if (disk_full_) fault = Fault::Machine;
        break;
      case Kind::Bad: fault = Fault::Media; break;
      case Kind::Crashes:
      case Kind::Hangs: fault = Fault::Child; break;
    }
    if (!fault) disk_[job.output.string()] = child.look;
    if (fault == Fault::Child) {
      // A fresh child in its place; its start may fail for a while.
      child = Child{};
      if (now_ < start_failing_until_) {
        child.alive = false;
        child.restart_at = now_ + 100ms;
      }
    }
    note("rendered {} seq {}: {}", job.output.string().substr(30), job.sequence,
                     fault ? std::string(generator::fault_name(*fault)) : child.look);
    answer(scheduler_.rendered(job.output), job.sequence, fault, child.look);
  }

  // Moves the clock to the next event and handles it; false when nothing is left.
  bool advance() {
    std::optional<TimePoint> next;
    auto consider = [&](TimePoint t) {
      if (!next || t < *next) next = t;
    };
    for (const Transit& transit : transit_) consider(transit.arrives);
    for (const Child& child : children_) {
      if (child.job) consider(child.done_at);
      if (!child.alive && child.restart_at > now_) consider(child.restart_at);
    }
    if (auto due = scheduler_.next_due(now_)) consider(*due);
    if (resting_until_ > now_) consider(resting_until_);
    if (now_ >= resting_until_ && scheduler_.has_work(now_) && std::ranges::any_of(children_, [](const Child& c) { return c.alive && !c.job; }))
      consider(now_);
    if (!next) return false;
    now_ = std::max(now_, *next);
    for (auto transit = transit_.begin(); transit != transit_.end();) {
      if (transit->arrives > now_) {
        ++transit;
        continue;
      }
      const Ticket ticket = transit->ticket;
      const bool taken = scheduler_.want(ticket, std::move(transit->request), now_);
      transit = transit_.erase(transit);
      if (!taken) answer({ticket}, 0, Fault::Untaken, "");
    }
    for (Child& child : children_)
      if (child.job && child.done_at <= now_) finish(child);
    dispatch();
    return true;
  }

  // ---- hosts and faults ----

  std::optional<int> live_reference() {
    std::vector<int> live;
    for (const auto& [number, reference] : references_)
      if (!reference.removed) live.push_back(number);
    if (live.empty()) return std::nullopt;
    return live[static_cast<std::size_t>(pick(0, static_cast<int>(live.size()) - 1))];
  }

  SnapshotId new_snapshot(int show, int asset, int transformation) {
    const SnapshotId id{uuid_of(asset), transformation == 0 ? Uuid::nil() : uuid_of(1000 + transformation)};
    Record record;
    record.show = show;
    record.asset = asset;
    record.transformation = transformation;
    records_[id] = record;
    shows_of_[id] = show;
    return id;
  }

  void act() {
    const int roll = pick(1, 100);
    if (roll <= 14) {  // Add
      const int show = pick(0, 1);
      const int asset = ++assets_made_;
      assets_[asset] = Asset{show, 1, random_kind(*this)};
      const SnapshotId id = new_snapshot(show, asset, 0);
      const int number = ++references_made_;
      references_[number] = Reference{id};
      records_[id].asked = true;
      note("add ref {} asset {}", number, asset);
      pushes_[number].push_back(Push{State::Scheduled, "", 0, false});
      request(id, true);
    } else if (roll <= 20) {  // Remove
      auto number = live_reference();
      if (!number) return;
      Reference& reference = references_[*number];
      reference.removed = true;
      pushes_[*number].push_back(Push{State::Scheduled, "", 0, true});
      note("remove ref {}", *number);
      const bool shown = std::ranges::any_of(references_, [&](const auto& other) {
        return !other.second.removed && other.second.snapshot == reference.snapshot;
      });
      if (!shown) {
        records_.erase(reference.snapshot);
        const Sequence newest = books_[shows_of_.at(reference.snapshot)].forget(reference.snapshot);
        disk_.erase(output_of(reference.snapshot));
        if (newest != 0) answer(scheduler_.forget({{output_of(reference.snapshot), newest}}), 0, Fault::Untaken, "");
      }
    } else if (roll <= 26) {  // Duplicate
      auto number = live_reference();
      if (!number) return;
      const SnapshotId id = references_[*number].snapshot;
      const int copy = ++references_made_;
      references_[copy] = Reference{id};
      const Record& record = records_.at(id);
      const Sequence last = pushes_[*number].empty() ? 0 : pushes_[*number].back().sequence;
      pushes_[copy].push_back(Push{record.state, record.saved, last, false});
      note("duplicate ref {} as {}", *number, copy);
    } else if (roll <= 40) {  // ApplyTransformation
      auto number = live_reference();
      if (!number) return;
      Reference& reference = references_[*number];
      Record& current = records_.at(reference.snapshot);
      SnapshotId id = reference.snapshot;
      if (current.transformation == 0) {
        id = new_snapshot(current.show, current.asset, ++transformations_made_);
        reference.snapshot = id;
      }
      Record& record = records_.at(id);
      record.look = ++looks_made_;
      record.state = State::Scheduled;
      record.tries = 0;
      record.asked = true;
      note("transform ref {} to look {}", *number, record.look);
      request(id, true);
      for (auto& [other, shown] : references_)
        if (!shown.removed && shown.snapshot == id) pushes_[other].push_back(Push{State::Scheduled, "", 0, false});
      // The sequence of that push is the request's: newer than any before.
      for (auto& [other, shown] : references_)
        if (!shown.removed && shown.snapshot == id) pushes_[other].back().sequence = ticket_of_.at(tickets_).second;
    } else if (roll <= 44) {  // Trigger: no generation
      note("trigger");
    } else if (roll <= 48) {  // Start: the listing
      check_listing(false);
    } else if (roll <= 56) {  // a file changes
      if (assets_.empty()) return;
      const int asset = pick(1, assets_made_);
      Asset& changed = assets_[asset];
      ++changed.version;
      changed.kind = random_kind(*this);
      note("asset {} changes to version {}", asset, changed.version);
      for (auto& [id, record] : records_) {
        if (record.asset != asset) continue;
        record.state = State::Scheduled;
        record.tries = 0;
        request(id, false);
      }
    } else if (roll <= 60) {
      disk_full_ = !disk_full_;
      note("{}", disk_full_ ? "disk full" : "disk has room");
    } else if (roll <= 63) {
      store_closed_ = !store_closed_;
      note("{}", store_closed_ ? "store refuses writes" : "store takes writes");
    } else if (roll <= 66) {
      for (Child& child : children_)
        if (child.alive && !child.job) child.dies_idle = true;
      note("idle children end");
    } else if (roll <= 68) {
      start_failing_until_ = now_ + std::chrono::milliseconds(pick(100, 3000));
      note("children cannot start for a while");
    } else {
      // Time passes.
      const TimePoint until = now_ + std::chrono::milliseconds(pick(1, 400));
      while (!failure_ && advance() && now_ < until) check_always();
      now_ = std::max(now_, until);
      dispatch();
    }
  }

  // ---- the rules ----

  void check_always() {
    // Only the pushes since the last check are looked at.
    for (const auto& [number, pushes] : pushes_) {
      Checked& checked = checked_[number];
      for (; checked.pushes < pushes.size(); ++checked.pushes) {
        const Push& push = pushes[checked.pushes];
        if (checked.removed) fail(fmt::format("reference {} pushed after its removal", number));
        checked.removed = checked.removed || push.removed;
        if (!push.removed && push.sequence != 0 && push.sequence < checked.last)
          fail(fmt::format("reference {} pushed an older request's state after a newer one", number));
        if (push.sequence != 0) checked.last = std::max(checked.last, push.sequence);
      }
    }
    for (const auto& [id, record] : records_)
      if (record.tries > kMaxTries) fail(fmt::format("{} tried {} times", output_of(id), record.tries));
    for (const auto& [key, count] : saved_failures_)
      if (count > kMaxTries) fail(fmt::format("{} ({}) failed {} times", output_of(key.first), key.second, count));
  }

  void check_listing(bool settled) {
    for (const auto& [number, reference] : references_) {
      if (reference.removed) continue;
      const Record& record = records_.at(reference.snapshot);
      const auto& pushes = pushes_[number];
      if (pushes.empty()) {
        fail(fmt::format("reference {} was never pushed", number));
        continue;
      }
      if (!settled) continue;
      const Push& last = pushes.back();
      if (last.state != record.state || last.look != record.saved)
        fail(fmt::format("reference {}: the last push and the listing disagree", number));
    }
  }

  void check_end() {
    if (scheduler_.waiting() != 0 || scheduler_.rendering() != 0) fail("work left in the scheduler");
    if (scheduler_.held() != 0) fail("snapshots still held once the faults cleared");
    for (const auto& [show, book] : books_)
      if (!book.empty()) fail(fmt::format("requests of show {} still pending", show));
    for (const auto& [id, record] : records_) {
      const Asset& asset = assets_.at(record.asset);
      const State expected = asset.kind == Kind::Good ? State::Ready : State::Failed;
      if (record.state != expected)
        fail(fmt::format("{} ends {} where one generator in order gives {}", output_of(id), static_cast<int>(record.state),
                         static_cast<int>(expected)));
      if (expected == State::Failed && record.state == State::Failed && record.tries != kMaxTries)
        fail(fmt::format("{} failed after {} tries", output_of(id), record.tries));
      if (expected == State::Ready) {
        const std::string newest = content(record);
        if (record.saved != newest) fail(fmt::format("{} saved '{}', the newest is '{}'", output_of(id), record.saved, newest));
        auto file = disk_.find(output_of(id));
        if (file == disk_.end() || file->second != newest)
          fail(fmt::format("{}'s thumbnail shows '{}', the newest is '{}'", output_of(id),
                           file == disk_.end() ? "nothing" : file->second, newest));
      }
    }
    for (const auto& [output, look] : disk_) {
      const bool live = std::ranges::any_of(records_, [&](const auto& record) { return output_of(record.first) == output; });
      if (!live) fail(fmt::format("the thumbnail {} of a removed snapshot stays", output));
    }
    check_listing(true);
  }

  std::mt19937_64 random_;
  bool tracing_ = false;
  int steps_ = 0;
  TimePoint now_{};
  Scheduler scheduler_;
  std::map<int, GenerationBook> books_;  // per show
  std::vector<Child> children_;
  std::set<std::filesystem::path> rendering_;
  std::deque<Transit> transit_;
  TimePoint resting_until_{};
  TimePoint start_failing_until_{};
  bool disk_full_ = false;
  bool store_closed_ = false;

  std::map<int, Asset> assets_;
  std::map<SnapshotId, Record> records_;
  std::map<SnapshotId, int> shows_of_;
  std::map<int, Reference> references_;
  std::map<int, std::vector<Push>> pushes_;
  std::map<std::string, std::string> disk_;  // thumbnail file: the look it shows
  std::map<std::pair<SnapshotId, std::string>, int> saved_failures_;  // per file version and look
  std::map<Ticket, std::pair<SnapshotId, Sequence>> ticket_of_;
  Ticket tickets_ = 0;
  int assets_made_ = 0;
  int references_made_ = 0;
  int transformations_made_ = 0;
  int looks_made_ = 0;

  // How far each reference's pushes have been checked.
  struct Checked {
    std::size_t pushes = 0;
    Sequence last = 0;
    bool removed = false;
  };
  std::map<int, Checked> checked_;

  std::vector<std::string> trace_;
  std::optional<std::string> failure_;
};

std::string replay_line(std::uint64_t seed) {
  char program[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
  return fmt::format("ZQ_SIM_SEED={} {} --gtest_filter='GenerationSimulation.*'", seed,
                     length > 0 ? std::string(program, static_cast<std::size_t>(length)) : "quorvel_generation_sim");
}

TEST(GenerationSimulation, EveryReferenceEndsAsOneGeneratorInOrderWouldLeaveIt) {
  std::uint64_t first = 1;
  std::uint64_t count = 10'000;
  if (const char* seeds = std::getenv("ZQ_SIM_SEEDS")) count = std::strtoull(seeds, nullptr, 10);
  const char* one = std::getenv("ZQ_SIM_SEED");
  if (one != nullptr) {
    first = std::strtoull(one, nullptr, 10);
    count = 1;
  }
  int failures = 0;
  for (std::uint64_t seed = first; seed < first + count && failures < 3; ++seed) {
    Simulation simulation(seed, one != nullptr);
    if (auto broken = simulation.run()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ": " << *broken << "\n  replay: " << replay_line(seed)
                    << (one != nullptr ? fmt::format("\n{}", simulation.trace()) : std::string());
    }
  }
}

}  // namespace
}  // namespace quorvel::workspace
