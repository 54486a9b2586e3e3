// Holds file-system events until their paths have gone quiet, so that a burst
// of changes to one file is delivered once, after it is over.
//
// The rules:
// - Events are held per path; an event with several paths (a rename) is held
//   under its last path, the one that exists afterwards.
// - A path's events are released once no further event for that path has
//   arrived for the quiet time; an event for one path does not hold back
//   another path.
// - An event equal to one already held for its path is dropped, so a burst of
//   writes becomes one modification.
// - A path that holds kMaxHeldPerPath different events is released at once,
//   quiet or not, so that a path that never goes quiet (renamed over again
//   and again from new temporary names, say) cannot hold ever more memory.
// - Released paths come in the order in which their first held event arrived;
//   the events of one path keep their order.
// - Errors are not held: the next take() releases them all, in a batch of
//   their own, before any events.
// - At most one batch is released per tick, a quarter of the quiet time: a
//   take() within a tick of the last batch gives nothing. Under a storm of
//   changes to ever new paths the batches grow rather than multiply.
//
// The class keeps no thread and reads the time from the clock it is given;
// DebouncedWatcher drives it from a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvel/monitor/watch_event.h"

namespace quorvel::monitor {

class Debouncer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // The quiet time of the workspace's folder monitor.
  static constexpr std::chrono::milliseconds kQuietTime{2000};

  explicit Debouncer(
      std::chrono::milliseconds quiet = kQuietTime,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The most different events held for one path.
  static constexpr std::size_t kMaxHeldPerPath = 64;

  // Holds the event; true when this makes something due at once.
  bool add(WatchEvent event);
  void add_error(WatchError error);

  // The errors held, else the events of every path that has been quiet long
  // enough; nothing when neither is there or the tick is not over.
  std::optional<WatchBatch> take();

  // When take() next has something to give; nothing while nothing is held.
  std::optional<TimePoint> next_deadline() const;

  bool empty() const { return held_.empty() && errors_.empty(); }
  std::chrono::milliseconds quiet_time() const { return quiet_; }
  std::chrono::milliseconds tick() const { return quiet_ / 4; }

 private:
  struct Held {
    std::string key;
    TimePoint last;  // when the latest event for the path arrived
    std::vector<WatchEvent> events;
    bool full = false;  // kMaxHeldPerPath reached: due at once
  };

  std::chrono::milliseconds quiet_;
  Clock clock_;
  std::list<Held> held_;  // in order of first arrival
  std::unordered_map<std::string, std::list<Held>::iterator> by_path_;
  std::vector<WatchError> errors_;
  std::optional<TimePoint> last_release_;  // when the last batch was taken
};

}  // namespace quorvel::monitor
