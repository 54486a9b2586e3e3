// The watching half of a workspace's folder monitor: the media folder with all
// its subfolders, watched for the monitor's whole life, and the single files
// that the workspace asks for one by one.
//
// Batches reach the handler on the debouncing timer thread. Failures of single-file
// watches are logged and otherwise ignored: a path stays in watched() even
// when watching it failed, and only unwatch() takes it out.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <set>

#include "quorvel/monitor/debounced_watcher.h"
#include "quorvel/monitor/debouncer.h"
#include "quorvel/monitor/monitor_error.h"
#include "quorvel/monitor/polling_walk.h"

namespace quorvel::monitor {

class FileWatcher {
 public:
  using Handler = DebouncedWatcher::Handler;

  // Watches `folder` recursively; fails when it cannot be watched (it does not
  // exist, for one). The quiet time is the workspace's unless a test asks for
  // a shorter one.
  // Rescans reach `rescans` in the watcher's lane.
  static std::expected<FileWatcher, MonitorError> create(
      std::filesystem::path folder, Handler handler,
      std::chrono::milliseconds quiet = Debouncer::kQuietTime,
      DebouncedWatcher::RescanHandler rescans = {}, InotifyWatcher::Options options = {});

  // Each path is added to watched() and then watched on its own.
  void watch(const std::set<std::filesystem::path>& paths);
  // Each path is taken out of watched() and its watch removed.
  void unwatch(const std::set<std::filesystem::path>& paths);

  // Checks every watch against the folders now at their paths; what is set
  // again is reported as a rescan. Returns at once.
  void check() { debouncer_->check(); }

  const std::filesystem::path& folder() const { return folder_; }

  // The folder's tree compared with the disk at an interval: set for a
  // folder on a share or a FUSE mount (monitor_actor.h), whose first walk
  // has been taken.
  void set_polling(std::shared_ptr<PollingWalk> walk, std::chrono::milliseconds interval) {
    polling_ = std::move(walk);
    poll_interval_ = interval;
  }
  const std::shared_ptr<PollingWalk>& polling() const { return polling_; }
  std::chrono::milliseconds poll_interval() const { return poll_interval_; }
  const std::set<std::filesystem::path>& watched() const { return watched_; }

 private:
  FileWatcher(std::unique_ptr<DebouncedWatcher> debouncer, std::filesystem::path folder)
      : debouncer_(std::move(debouncer)), folder_(std::move(folder)) {}

  std::unique_ptr<DebouncedWatcher> debouncer_;
  std::filesystem::path folder_;
  std::set<std::filesystem::path> watched_;
  std::shared_ptr<PollingWalk> polling_;
  std::chrono::milliseconds poll_interval_{0};
};

}  // namespace quorvel::monitor
