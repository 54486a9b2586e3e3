// The table of an InotifyWatcher's watches: which folder each inotify watch
// descriptor is set on, the interests it serves, the watch() calls (roots)
// those interests belong to, the links followed for them, and the folders
// left out at the limit of watches.
//
// - inotify keeps one watch per inode. Each inotify watch holds a list of
//   interests (folder path, optional name, the watch() call it serves); it is
//   removed from the kernel only when its last interest goes, so unwatching
//   one path never removes a watch that another watched path still needs.
// - Each watch() is a watch of its own (a root), even for a path that is
//   watched already (a folder watched recursively and also on its own, say),
//   and unwatch() undoes the latest watch of the path and nothing else.
//
// The table holds no lock of its own: its watcher calls it with the watcher's
// mutex held. Kernel watches are added and let go through the InotifyHub,
// which makes the call to the kernel without a lock of its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvel/monitor/inotify_hub.h"
#include "quorvel/monitor/watch_event.h"

namespace quorvel::monitor {

enum class RecursiveMode : bool { NonRecursive, Recursive };

using WatchId = std::uint64_t;  // one per successful watch() call

class WatchTable {
 public:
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

    // The path its changes are reported under.
    const std::filesystem::path& reported_path() const {
      return role == Role::Link || role == Role::AwaitLink ? report_as : dir;
    }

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
  // A folder (or link) with the watch() it belongs to.
  using Entry = std::pair<std::filesystem::path, WatchId>;
  // Interests with the watch descriptor they were added to.
  using Touched = std::vector<std::pair<int, Interest>>;

  // `client` is the watcher the hub holds the descriptors for; past
  // `max_watches` descriptors, a watch fails as at the kernel's limit.
  WatchTable(InotifyHub& hub, InotifyHub::Client* client, std::size_t max_watches)
      : hub_(hub), client_(client), max_watches_(max_watches) {}

  // --- Watches and their interests.

  // Adds the interest to the watch of its folder, setting that watch when
  // there is none; the watch descriptor, or the error of the kernel.
  std::expected<int, WatchError> add_interest(const Interest& interest, bool follow);
  void remove_interests_if(const std::function<bool(const Interest&)>& pred);
  // Removes one interest from one watch (and the watch with its last one).
  void remove_interest(int wd, const Interest& interest);
  // Drops the owner's interests, followed links and folders left out at or
  // below `path`.
  void forget_below(const std::filesystem::path& path, WatchId owner);
  // Drops every interest and followed link of the owners; forget() drops
  // their folders left out too.
  void forget_watches(const std::set<WatchId>& owners);
  void forget(const std::set<WatchId>& owners);

  const std::unordered_map<int, Watch>& watches() const { return watches_; }
  const Watch* find(int wd) const;
  // The watch the kernel let go of (IN_IGNORED): out of the table.
  Watch take(int wd);
  bool holds(const Interest& interest) const;
  Identity identity(int wd) const;

  // While set, every interest added or found in place is recorded there.
  void record_touched(Touched* touched) { touched_ = touched; }

  // A watch went since the folders left out were last tried.
  bool freed() const { return freed_; }
  void clear_freed() { freed_ = false; }

  // --- Roots: what watch() was given.

  WatchId add_root(Root root);
  // The root counts as a watch of its path (watch() succeeded).
  void keep_root(WatchId owner);
  // The latest watch of the path, taken out of the table's roots; nothing
  // when the path is not watched.
  std::optional<WatchId> take_latest_root(const std::filesystem::path& path);
  void erase_root(WatchId owner) { root_of_.erase(owner); }
  bool has_root(WatchId owner) const { return root_of_.contains(owner); }
  Root& root(WatchId owner) { return root_of_.at(owner); }
  const Root& root(WatchId owner) const { return root_of_.at(owner); }
  const std::map<WatchId, Root>& roots() const { return root_of_; }

  bool is_recursive(WatchId owner) const;
  // Whether the interest is the one its root is about (the folder itself, or
  // a file's folder filtered by its name).
  bool is_top(const Interest& interest) const;
  // The identities of the folders from the owner's root down to `dir`.
  Chain chain_to(const std::filesystem::path& dir, WatchId owner) const;

  // --- Followed links below recursive watches, with the watch they serve.

  void follow(const std::filesystem::path& link, WatchId owner) { followed_.emplace(link, owner); }
  bool is_followed(const std::filesystem::path& link, WatchId owner) const {
    return followed_.contains({link, owner});
  }

  // --- Folders left out at the limit of watches, with the watch they belong to.

  void leave_out(const std::filesystem::path& folder, WatchId owner) { left_out_.emplace(folder, owner); }
  // Takes the folder back in; false when it was not left out.
  bool take_in(const Entry& entry) { return left_out_.erase(entry) != 0; }
  bool is_left_out(const Entry& entry) const { return left_out_.contains(entry); }
  const std::set<Entry>& left_out() const { return left_out_; }

 private:
  void release(int wd);

  InotifyHub& hub_;
  InotifyHub::Client* const client_;
  const std::size_t max_watches_;

  std::unordered_map<int, Watch> watches_;  // by watch descriptor
  // Each path's watches, oldest first, and each watch.
  std::map<std::filesystem::path, std::vector<WatchId>> roots_;
  std::map<WatchId, Root> root_of_;
  WatchId next_id_ = 1;
  std::set<Entry> followed_;
  std::set<Entry> left_out_;
  Touched* touched_ = nullptr;
  bool freed_ = false;
};

// The folder a root's watch is set on: the folder itself, or a file's folder.
std::filesystem::path top_folder(const WatchTable::Root& root);

// The folder at the path, following links; nothing when there is none.
std::optional<WatchTable::Identity> identity_of(const std::filesystem::path& path);
bool is_dir(const std::filesystem::path& path);
bool is_link(const std::filesystem::path& path);
// Whether the error is the limit of watches (or of instances).
bool is_limit(const WatchError& error);

// True when path lies in base or is base, comparing whole components.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace quorvel::monitor
