// The debouncing file-system watcher: an InotifyWatcher whose events pass
// through a Debouncer of its own. One timer thread of the process drives the
// debouncers of every watcher and hands each released batch to its watcher's
// handler; it lives while a watcher does.
//
// Rescans are not held: they go to their handler in the inotify watcher's lane
// as soon as the watcher hands them out.
//
// Dropping it lets its watches go, then takes its debouncer off the timer
// (once a batch being handed to it is through); events still held are
// dropped with it. Not from its own handler.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "quorvel/monitor/debouncer.h"
#include "quorvel/monitor/inotify_watcher.h"
#include "quorvel/monitor/watch_event.h"

namespace quorvel::monitor {

class DebouncedWatcher {
 public:
  // Called on the timer thread with each batch.
  using Handler = std::function<void(WatchBatch)>;

  using RescanHandler = InotifyWatcher::RescanSink;

  static std::expected<std::unique_ptr<DebouncedWatcher>, WatchError> create(
      std::chrono::milliseconds quiet, Handler handler, RescanHandler rescans = {},
      InotifyWatcher::Options options = {});

  ~DebouncedWatcher();
  DebouncedWatcher(const DebouncedWatcher&) = delete;
  DebouncedWatcher& operator=(const DebouncedWatcher&) = delete;

  std::expected<void, WatchError> watch(const std::filesystem::path& path, RecursiveMode mode) {
    return inotify_->watch(path, mode);
  }
  std::expected<void, WatchError> unwatch(const std::filesystem::path& path) {
    return inotify_->unwatch(path);
  }

  // Checks every watch against the folders now at their paths (see
  // InotifyWatcher::check); returns at once.
  void check() { inotify_->check(); }

  const InotifyWatcher& inotify() const { return *inotify_; }

 private:
  class Timer;
  struct Slot;

  DebouncedWatcher(std::shared_ptr<Timer> timer, std::shared_ptr<Slot> slot);

  std::shared_ptr<Timer> timer_;
  std::shared_ptr<Slot> slot_;
  std::unique_ptr<InotifyWatcher> inotify_;  // declared last: stops first
};

}  // namespace quorvel::monitor
