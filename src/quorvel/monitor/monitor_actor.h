// The folder monitor of a workspace: an actor that owns the workspace's
// MonitoredFolder and turns each debounced batch into one PathChanged per
// distinct changed path, posted to the workspace.
//
// A folder on a share or a FUSE mount (file_system_kind.h), where inotify
// does not see what another machine writes, is also compared with the disk
// every poll interval (10 s unless ZQ_POLL_INTERVAL or the options say
// otherwise) by a PollingWalk on the blocking pool, and each path it finds
// changed is posted as a PathChanged; the kind is logged once at INFO
// ("Show folder is on a share: it is compared with the disk at an
// interval.").
//
// The monitor holds the workspace only weakly, and the debouncing timer holds
// the monitor only weakly: a workspace that goes takes its monitor with it,
// and dropping the monitor stops the watching and the watcher's threads.
//
//   auto monitor = MonitorActor::start(executor, root / "Media" / "Assets",
//                                      context.weak_address());
//   if (!monitor) return WorkspaceError::watcher(monitor.error());
//   monitor->post(WatchRequest::watch({"/elsewhere/clip.mov"}));
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <set>

#include <asio/awaitable.hpp>

#include "actor/actor.h"
#include "quorvel/monitor/debounced_watcher.h"
#include "quorvel/monitor/debouncer.h"
#include "quorvel/monitor/inotify_watcher.h"
#include "quorvel/monitor/messages.h"
#include "quorvel/monitor/monitor_error.h"
#include "quorvel/monitor/polling_walk.h"

namespace quorvel::monitor {

// What a monitor watches: the media folder with all its subfolders, watched
// for the monitor's whole life, and the single files that the workspace asks
// for one by one.
//
// Batches reach the handler on the debouncing timer thread. Failures of
// single-file watches are logged and otherwise ignored: a path stays in
// `watched` even when watching it failed, and only unwatch() takes it out.
struct MonitoredFolder {
  // Watches `folder` recursively; fails when it cannot be watched (it does not
  // exist, for one). The quiet time is the workspace's unless a test asks for
  // a shorter one.
  // Rescans reach `rescans` in the watcher's lane.
  static std::expected<MonitoredFolder, MonitorError> open(
      std::filesystem::path folder, DebouncedWatcher::Handler handler,
      std::chrono::milliseconds quiet = Debouncer::kQuietTime,
      DebouncedWatcher::RescanHandler rescans = {}, InotifyWatcher::Options options = {});

  // Each path is added to `watched` and then watched on its own.
  void watch(const std::set<std::filesystem::path>& paths);
  // Each path is taken out of `watched` and its watch removed.
  void unwatch(const std::set<std::filesystem::path>& paths);

  std::filesystem::path path;                // the media folder
  std::unique_ptr<DebouncedWatcher> watcher;  // the folder recursively, and each of `watched`
  std::set<std::filesystem::path> watched;    // the single paths asked for
  // The folder's tree compared with the disk at an interval: set for a
  // folder on a share or a FUSE mount, whose first walk has been taken.
  std::shared_ptr<PollingWalk> polling;
  std::chrono::milliseconds poll_interval{0};
};

class MonitorActor : public actor::Actor<MonitorActor> {
 public:
  // Creates the watcher for `folder` (recursively) and starts the monitor on
  // the executor's event loop; fails when the folder cannot be watched, and
  // the monitor never runs then. The quiet time is the workspace's unless a
  // test asks for a shorter one.
  // The folders whose changes may have gone unreported (events lost, a
  // watch set again, mounts changed) reach `rescans` as RescanFolders.
  static std::expected<actor::Address<MonitorActor>, MonitorError> start(
      const asio::any_io_executor& executor, const std::filesystem::path& folder,
      actor::WeakRecipient<PathChanged> workspace,
      std::chrono::milliseconds quiet = Debouncer::kQuietTime,
      actor::WeakRecipient<RescanFolders> rescans = {}, InotifyWatcher::Options options = {});

  // start() in two halves, for a caller that keeps file-system work off the
  // event loop: make_watcher() walks the folder (any thread, and it may block
  // as long as the folder's file system does), launch() starts the monitor
  // with it on the loop.
  static std::expected<MonitoredFolder, MonitorError> make_watcher(
      const std::filesystem::path& folder, actor::WeakAddress<MonitorActor> self,
      std::chrono::milliseconds quiet = Debouncer::kQuietTime,
      actor::WeakRecipient<RescanFolders> rescans = {}, InotifyWatcher::Options options = {});
  static actor::Address<MonitorActor> launch(actor::Context<MonitorActor> context, MonitoredFolder watcher,
                                             actor::WeakRecipient<PathChanged> workspace);

  MonitorActor(MonitoredFolder folder, actor::WeakRecipient<PathChanged> workspace)
      : folder_(std::make_shared<MonitoredFolder>(std::move(folder))), workspace_(std::move(workspace)) {}

  void handle(WatcherEvents message);
  // Watches are set and let go on the blocking pool: a file on a share that
  // hangs holds up this monitor alone (its next messages wait).
  asio::awaitable<void> handle(WatchRequest request);
  std::set<std::filesystem::path> handle(GetWatched);
  void handle(CheckWatches);
  // The next comparison of a polled folder is due.
  struct PollDue {};
  asio::awaitable<void> handle(PollDue);

  // Start hook: the first wait of a polled folder.
  void started();

 private:
  // Shared with the blocking work under way, which may outlive the actor
  // (a watch on a share that hangs).
  std::shared_ptr<MonitoredFolder> folder_;
  actor::WeakRecipient<PathChanged> workspace_;
};

// The watcher's event handler, on the debouncing timer thread: posts the batch to
// the monitor, whatever the number of messages waiting.
void forward_watcher_events(const actor::WeakAddress<MonitorActor>& monitor, WatchBatch batch);

// The watcher's rescan handler, in the inotify watcher's lane: posts the
// rescan to the workspace; a workspace that is gone drops it.
void forward_rescan(const actor::WeakRecipient<RescanFolders>& workspace, Rescan rescan);

// Posts one PathChanged per path, in the set's order; a closed mailbox drops
// the message without a word.
void send_changed_paths(const actor::Recipient<PathChanged>& workspace,
                        const std::set<std::filesystem::path>& paths);

}  // namespace quorvel::monitor
