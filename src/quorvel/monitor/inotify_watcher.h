// A file-system watcher on Linux inotify, with the recursion, move pairing,
// single-file watches and following of folders that inotify itself lacks.
//
// The watcher reads its events, pairs moves and ties together the parts
// that keep its watches:
// - watch_table.h: the inotify watches, the interests each serves and the
//   watch() calls they belong to; a watch goes when its last interest goes.
// - link_following.h: how a file, a folder or a folder tree gets its watches,
//   following the symbolic links below a recursive watch.
// - watch_recovery.h: how watches follow their folders when these are
//   deleted, moved or unmounted, after an overflow of the kernel's queue, and
//   past the limit of watches.
//
// A move inside what is watched (the kernel's IN_MOVED_FROM and IN_MOVED_TO
//   with one cookie) becomes one name-change event with the old and the new
//   path.
//
// Every watcher of the process reads the one inotify instance of the
// InotifyHub; each keeps its own watches, interests and folders left out, so
// that what one watcher reports is what it would report on an instance of its
// own. Its passes run in a lane of its own (inotify_hub.h): a folder on a
// share that hangs holds up this watcher's passes, never another's. Events,
// errors and rescans are handed to their sinks in that lane.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvel/monitor/inotify_hub.h"
#include "quorvel/monitor/pass_output.h"
#include "quorvel/monitor/watch_event.h"
#include "quorvel/monitor/watch_table.h"

namespace quorvel::monitor {

struct WatcherOptions {
  // The most inotify watches the watcher holds; reaching it counts as
  // reaching the kernel's limit. Tests use it to meet the limit without
  // lowering the machine's.
  std::size_t max_watches = std::numeric_limits<std::size_t>::max();
  // How often a folder tree on a share or a FUSE mount is compared with the
  // disk (monitor_actor.h); nothing: ZQ_POLL_INTERVAL, else 10 s.
  std::optional<std::chrono::milliseconds> poll_interval{};
  // Compares the tree at that interval whatever its file system (tests).
  bool poll_always = false;
};

class InotifyWatcher final : private InotifyHub::Client {
 public:
  // Called in the watcher's lane, one event or one error at a time.
  using Sink = std::function<void(std::expected<WatchEvent, WatchError>)>;
  // Called in the watcher's lane with the folders whose changes may have gone
  // unreported.
  using RescanSink = std::function<void(Rescan)>;

  using Options = WatcherOptions;

  static std::expected<std::unique_ptr<InotifyWatcher>, WatchError> create(Sink sink, RescanSink rescans = {},
                                                                           Options options = {});

  // Lets its watches go (no sink call after this returns); the hub goes with
  // the last watcher. Not from a sink.
  ~InotifyWatcher() override;
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches an existing file or folder. A folder watched recursively brings
  // all its subfolders; a file is watched the same way in either mode. Fails
  // when the path does not exist or a watch cannot be added (nothing of this
  // call stays watched then); a folder's watches that do not fit under the
  // limit of watches are left out instead (watch_recovery.h).
  std::expected<void, WatchError> watch(const std::filesystem::path& path, RecursiveMode mode);

  // Undoes the latest successful watch() of the path; other watches, of this
  // path or others, keep theirs. Fails when the path is not watched.
  std::expected<void, WatchError> unwatch(const std::filesystem::path& path);

  // Asks for a pass that checks every watch against the folders now at
  // their paths, and to try the folders left out again; what it sets again
  // is reported as a Rescan. Returns at once.
  void check();

  // How many inotify watches are held in the kernel right now.
  std::size_t kernel_watch_count() const;
  // How many folders are left out at the limit of watches.
  std::size_t unwatched_folder_count() const;

 private:
  struct PendingMove {
    std::uint32_t cookie = 0;
    std::vector<std::filesystem::path> from;
  };

  InotifyWatcher(std::shared_ptr<InotifyHub> hub, Sink sink, RescanSink rescans, Options options);

  // InotifyHub::Client, in the watcher's lane.
  void on_event(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name) override;
  void on_overflow() override;
  void on_mounts_changed() override;
  void finish_pass(bool move_due, bool freed) override;
  bool move_pending() const override { return pending_move_.has_value(); }

  void deliver(PassOutput& out);
  // With mutex_ held.
  void handle(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name, PassOutput& out);
  void flush_pending_move(PassOutput& out);
  void wake();

  std::shared_ptr<InotifyHub> hub_;
  Sink sink_;
  RescanSink rescan_sink_;
  const Options options_;

  mutable std::mutex mutex_;
  WatchTable table_;  // guarded by mutex_
  std::size_t left_out_warned_ = 0;  // the count the last WARN gave
  std::optional<PendingMove> pending_move_;  // the lane only
  PassOutput pass_;  // what the current pass gave (with mutex_ held)

  std::atomic<bool> check_requested_{false};
};

}  // namespace quorvel::monitor
