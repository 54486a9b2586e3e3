// The debouncing file-system watcher: an InotifyWatcher whose events pass
// through a Debouncer on a thread of its own, which hands each released batch
// to the handler.
//
// Rescans are not held: they go to their handler on the inotify reader thread
// as soon as the watcher hands them out.
//
// Dropping it stops the inotify reader, then the debouncing thread; events
// still held are dropped with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "quorvel/monitor/debouncer.h"
#include "quorvel/monitor/inotify_watcher.h"
#include "quorvel/monitor/watch_event.h"

namespace quorvel::monitor {

class DebouncedWatcher {
 public:
  // Called on the debouncing thread with each batch.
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
  DebouncedWatcher(std::chrono::milliseconds quiet, Handler handler);

  void receive(std::expected<WatchEvent, WatchError> item);
  void run();

  Handler handler_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Debouncer debouncer_;  // guarded by mutex_
  bool stopping_ = false;
  std::thread thread_;
  std::unique_ptr<InotifyWatcher> inotify_;  // declared last: stops first
};

}  // namespace quorvel::monitor
