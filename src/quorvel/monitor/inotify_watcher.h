// A file-system watcher on Linux inotify, with the recursion, move pairing,
// single-file watches and following of folders that inotify itself lacks.
//
// - A recursive watch adds an inotify watch for the folder and every folder
//   below it; a folder created or moved in later gets its watch too, and is
//   scanned right after the watch is added, so that what was made in it in the
//   meantime is reported as created rather than missed.
// - Symbolic links below a recursively watched folder are followed: a linked
//   folder is watched as if it were there, and a linked file through the
//   folder of its target, filtered by the target's name; either way a change
//   is reported under the path of the link. A link that leads back to a folder
//   on its own way down (a cycle) is not followed.
// - A file is watched through its parent folder, filtered by its name: an
//   editor that saves by writing a new file and renaming it over the old one
//   is still seen, and a file that is deleted and made again is seen again.
// - inotify keeps one watch per inode. Each inotify watch holds a list of
//   interests (folder path, optional name, the watch() call it serves); it is
//   removed from the kernel only when its last interest goes, so unwatching
//   one path never removes a watch that another watched path still needs.
// - Each watch() is a watch of its own, even for a path that is watched
//   already (a folder watched recursively and also on its own, say), and
//   unwatch() undoes the latest watch of the path and nothing else.
// - A move inside what is watched (the kernel's IN_MOVED_FROM and IN_MOVED_TO
//   with one cookie) becomes one name-change event with the old and the new
//   path.
//
// Watches follow their folders, so that nothing is reported under a path
// that no longer names the file that changed, and no folder stays unwatched
// for good:
// - The folder a watch() is about (the folder itself, or a file's folder)
//   that is deleted or unmounted (IN_IGNORED), or moved away (IN_MOVE_SELF),
//   loses its watches at once. Is there a folder at its path, it is watched
//   afresh; otherwise the nearest folder above it that exists is watched
//   meanwhile, for the missing name to appear, and so on down the path.
// - A subfolder that moves is dropped from its old path and watched at its
//   new one; one that goes while a folder is still found at its path (it was
//   unmounted, or replaced at once) is watched afresh.
// - Mounts: /proc/self/mountinfo is polled; whenever the mount table changes,
//   every watched folder is checked (stat) against the folder now at its
//   path, and the watches whose folder differs are set again by path, so that
//   a file system mounted or unmounted at or above a watched folder, or below
//   a recursively watched one, is watched at its path.
// - An overflow of the kernel's queue (IN_Q_OVERFLOW) is reported as an error
//   that names the limit, and every watch is set again by path, so that
//   folders made meanwhile are watched.
// - Folders that cannot be watched because the limit of watches is reached
//   (when a folder is watched, or found below a recursive watch later) are
//   left out and tried again whenever a watch is freed and at each check();
//   one WARN says how many are left out.
// Every watch set again is logged at DEBUG ("Watch set again."), and each of
// these losses hands a Rescan with the folders concerned to the rescan sink:
// the changes made there meanwhile were not reported.
//
// Every watcher of the process reads the one inotify instance of the
// InotifyHub; each keeps its own watches, interests and folders left out, so
// that what one watcher reports is what it would report on an instance of its
// own. Its passes run in a lane of its own (inotify_hub.h): a folder on a
// share that hangs holds up this watcher's passes, never another's. Events,
// errors and rescans are handed to their sinks in that lane.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvel/monitor/inotify_hub.h"
#include "quorvel/monitor/watch_event.h"

namespace quorvel::monitor {

enum class RecursiveMode : bool { NonRecursive, Recursive };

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
  // limit of watches are left out instead, as described above.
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
  using WatchId = std::uint64_t;  // one per successful watch() call

  enum class Role : std::uint8_t {
    Folder,  // reports `dir` and what is in it (or only `name`)
    Link,    // the target of a linked file: reports `report_as`
    Await,   // the nearest folder above a lost one: waits for `name` to appear
    AwaitLink,  // the nearest folder above a link's missing target: waits for
                // `name` to appear, to follow the link at `report_as` again
  };
  struct Interest {
    std::filesystem::path dir;
    std::string name;  // empty: everything in dir
    WatchId owner = 0;  // the watch() this interest serves
    Role role = Role::Folder;
    std::filesystem::path report_as{};  // Link, AwaitLink: the path of the link

    friend bool operator==(const Interest&, const Interest&) = default;
  };
  struct Watch {
    std::vector<Interest> interests;
    dev_t device = 0;  // the folder the watch was set on
    ino_t inode = 0;
  };
  struct Root {
    std::filesystem::path path;
    RecursiveMode mode = RecursiveMode::NonRecursive;
    bool file = false;  // a file, watched through its folder
    bool lost = false;  // its folder is gone: an Await interest stands in
    int top_wd = -1;    // a file's: the watch of its folder, when last set
  };
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  using Chain = std::vector<Identity>;  // the folders on the way down, for cycles
  // What one pass of the reader (or one call) gives out once the lock is let go.
  struct Output {
    std::vector<std::expected<WatchEvent, WatchError>> items;
    std::vector<Rescan> rescans;
    std::vector<std::filesystem::path> set_again;  // logged at DEBUG
    std::size_t left_out = 0;                       // folders left out afterwards
  };
  struct PendingMove {
    std::uint32_t cookie = 0;
    std::vector<std::filesystem::path> from;
  };
  // How add_tree treats a subfolder at the limit of watches.
  enum class AtLimit : bool { Fail, LeaveOut };

  InotifyWatcher(std::shared_ptr<InotifyHub> hub, Sink sink, RescanSink rescans, Options options);

  // InotifyHub::Client, in the watcher's lane.
  void on_event(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name) override;
  void on_overflow() override;
  void on_mounts_changed() override;
  void finish_pass(bool move_due, bool freed) override;
  bool move_pending() const override { return pending_move_.has_value(); }

  void deliver(Output& out);
  void release_watch(int wd);
  void handle(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name, Output& out);
  void flush_pending_move(Output& out);

  // All below: called with mutex_ held.
  std::expected<int, WatchError> add_interest(const Interest& interest, bool follow);
  std::expected<void, WatchError> add_tree(const std::filesystem::path& dir, WatchId owner, Chain chain,
                                           bool follow, AtLimit at_limit, Output* created);
  // A folder or link that appeared below a recursive watch.
  void add_entry(const std::filesystem::path& path, WatchId owner, Output& out, bool report_created);
  std::expected<void, WatchError> add_link(const std::filesystem::path& link, WatchId owner);
  // A link whose target (a folder, or a file's folder) is missing: waits for
  // it from the nearest folder above; one that is there again is followed
  // and rescanned (with `out`).
  void await_link(const std::filesystem::path& link, WatchId owner, Output* out);
  static std::optional<std::filesystem::path> link_target(const std::filesystem::path& link);
  static std::filesystem::path reported_path(const Interest& interest);
  // Watches what a root is about: its tree, or its file's folder.
  std::expected<void, WatchError> establish(WatchId owner, AtLimit at_limit);
  void remove_interests_if(const std::function<bool(const Interest&)>& pred);
  void forget_below(const std::filesystem::path& path, WatchId owner);
  bool is_recursive(WatchId owner) const;
  bool is_top(const Interest& interest) const;
  std::filesystem::path top_folder(const Root& root) const;
  Chain chain_to(const std::filesystem::path& dir, WatchId owner) const;

  void on_watch_gone(Watch gone, Output& out);
  void on_moved(int wd, Output& out);
  // The folders of these roots are gone: their watches go, and each is
  // watched again at its path, or waited for from above.
  void roots_lost(const std::set<WatchId>& owners, Output& out);
  void re_root(WatchId owner, Output& out, bool clear = true);
  void clear_awaits(const std::set<WatchId>& owners);
  // Sets every watch of the root again by path; with `report`, what changed
  // is logged and handed out as a Rescan of the given reason.
  void resync(WatchId owner, Output& out, bool report, Rescan::Reason reason);
  void resync_all(Output& out, bool report, Rescan::Reason reason);
  // A file's root whose folder is watched where its path leads (resync's
  // short way for the many single files).
  bool in_place(const Root& root, WatchId owner) const;
  void retry_left_out(Output& out);
  void check_mounts(Output& out);
  void wake();

  static std::optional<Identity> identity_of(const std::filesystem::path& path);

  std::shared_ptr<InotifyHub> hub_;
  Sink sink_;
  RescanSink rescan_sink_;
  const Options options_;

  mutable std::mutex mutex_;
  std::unordered_map<int, Watch> watches_;  // by watch descriptor
  // What watch() was given: each path's watches, oldest first, and each watch.
  std::map<std::filesystem::path, std::vector<WatchId>> roots_;
  std::map<WatchId, Root> root_of_;
  WatchId next_id_ = 1;
  // Followed links below recursive watches, with the watch they serve.
  std::set<std::pair<std::filesystem::path, WatchId>> followed_;
  // Folders left out at the limit of watches, with the watch they belong to.
  std::set<std::pair<std::filesystem::path, WatchId>> left_out_;
  std::size_t left_out_warned_ = 0;  // the count the last WARN gave
  std::optional<PendingMove> pending_move_;  // the lane only
  Output pass_;  // what the current pass gave (with mutex_ held)

  // During resync(): every interest added or found in place, with its watch.
  std::vector<std::pair<int, Interest>>* touched_ = nullptr;

  std::atomic<bool> check_requested_{false};
  bool freed_ = false;  // a watch went since the folders left out were last tried
};

// True when path lies in base or is base, comparing whole components.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace quorvel::monitor
