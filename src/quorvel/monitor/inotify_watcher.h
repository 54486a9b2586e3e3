// A file-system watcher on Linux inotify, with the recursion, move pairing and
// single-file watches that inotify itself lacks.
//
// - A recursive watch adds an inotify watch for the folder and every folder
//   below it; a folder created or moved in later gets its watch too, and is
//   scanned right after the watch is added, so that what was made in it in the
//   meantime is reported as created rather than missed. Symbolic links to
//   folders are not followed below the watched folder.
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
// - IN_IGNORED (the folder was deleted, or its file system unmounted) drops
//   the watch; IN_Q_OVERFLOW is reported as an error that names the limit.
//
// Events and errors are handed to the sink on the watcher's reader thread. The
// reader thread is woken for stopping through an eventfd; every descriptor is
// close-on-exec.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quorvel/monitor/watch_event.h"

namespace quorvel::monitor {

enum class RecursiveMode : bool { NonRecursive, Recursive };

class InotifyWatcher {
 public:
  // Called on the reader thread, one event or one error at a time.
  using Sink = std::function<void(std::expected<WatchEvent, WatchError>)>;

  static std::expected<std::unique_ptr<InotifyWatcher>, WatchError> create(Sink sink);

  // Stops the reader thread (no sink call after this returns) and closes the
  // descriptors.
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches an existing file or folder. A folder watched recursively brings
  // all its subfolders; a file is watched the same way in either mode. Fails
  // when the path does not exist or a watch cannot be added (nothing of this
  // call stays watched then).
  std::expected<void, WatchError> watch(const std::filesystem::path& path, RecursiveMode mode);

  // Undoes the latest successful watch() of the path; other watches, of this
  // path or others, keep theirs. Fails when the path is not watched.
  std::expected<void, WatchError> unwatch(const std::filesystem::path& path);

  // How many inotify watches are held in the kernel right now.
  std::size_t kernel_watch_count() const;

 private:
  using WatchId = std::uint64_t;  // one per successful watch() call

  struct Interest {
    std::filesystem::path dir;
    std::string name;  // empty: everything in dir
    WatchId owner;     // the watch() this interest serves

    friend bool operator==(const Interest&, const Interest&) = default;
  };
  struct PendingMove {
    std::uint32_t cookie = 0;
    std::vector<std::filesystem::path> from;
  };
  using Output = std::vector<std::expected<WatchEvent, WatchError>>;

  InotifyWatcher(int inotify_fd, int wake_fd, Sink sink);

  void run();
  void handle(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name, Output& out);
  void flush_pending_move(Output& out);

  // All below: called with mutex_ held.
  std::expected<void, WatchError> add_interest(const Interest& interest, bool follow);
  std::expected<void, WatchError> add_tree(const std::filesystem::path& dir, WatchId owner,
                                           Output* created);
  void remove_interests_if(const std::function<bool(const Interest&)>& pred);
  bool is_recursive(WatchId owner) const;

  const int inotify_fd_;
  const int wake_fd_;
  Sink sink_;

  mutable std::mutex mutex_;
  std::unordered_map<int, std::vector<Interest>> watches_;  // by watch descriptor
  // What watch() was given: each path's watches, oldest first, and the mode of
  // each watch.
  std::map<std::filesystem::path, std::vector<WatchId>> roots_;
  std::unordered_map<WatchId, RecursiveMode> modes_;
  WatchId next_id_ = 1;
  std::optional<PendingMove> pending_move_;  // reader thread only

  std::thread reader_;
};

// True when path lies in base or is base, comparing whole components.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace quorvel::monitor
