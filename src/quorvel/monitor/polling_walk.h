// The comparison of a folder tree with the disk for file systems whose
// changes inotify cannot see (shares and FUSE mounts, file_system_kind.h):
// what another machine wrote there is found by looking.
//
// Each walk stats every folder first and lists only the folders whose stamps
// (modification and change time, inode) differ from the last walk's; only the
// entries of those are stat'ed. A file made, removed or renamed changes its
// folder's stamps, so a tree of 10,000 files in a hundred folders costs a
// hundred stats between changes. A file rewritten in place leaves its folder
// alone: that is found by the workspace's periodic check of every file.
// Shares and FUSE mounts cache attributes and names for a while (NFS's
// actimeo, FUSE's entry and attribute timeouts), so a file in a folder that
// changed may still show its old stamps: a folder that changed is listed
// again at the next kRelistWalks walks too.
//
//   PollingWalk walk(assets);
//   walk.changes();               // the first walk: takes stock, reports nothing
//   ... later, on the blocking pool ...
//   for (auto& path : walk.changes()) report(path);   // made, changed, removed
//
// Blocks as long as the file system does: call it off the event loop. Not
// thread-safe; one walk at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvel::monitor {

class PollingWalk {
 public:
  explicit PollingWalk(std::filesystem::path root) : root_(std::move(root)) {}

  // The files made, changed or removed since the last walk (and the folders
  // made or removed), in path order; nothing at the first walk.
  std::vector<std::filesystem::path> changes();

  // What the last walk did: folders stat'ed, folders listed, files stat'ed.
  struct Cost {
    std::size_t folders = 0;
    std::size_t listed = 0;
    std::size_t files = 0;
  };
  Cost last_cost() const { return cost_; }

 private:
  struct Stamp {
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    ino_t inode = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  static constexpr int kRelistWalks = 3;

  struct Folder {
    Stamp stamp;
    int relist = 0;  // walks at which it is listed again whatever its stamps
    std::map<std::string, Stamp> files;  // by name
    std::set<std::string> folders;       // subfolders by name
  };

  // Lists the folder anew: its files' stamps, its subfolders (walked too).
  void list(const std::filesystem::path& dir, const Stamp& stamp, std::vector<std::filesystem::path>* out);
  void forget(const std::filesystem::path& dir, std::vector<std::filesystem::path>* out);

  std::filesystem::path root_;
  std::map<std::filesystem::path, Folder> folders_;
  bool walked_ = false;
  Cost cost_;
};

// The interval at which trees on shares and FUSE mounts are compared:
// ZQ_POLL_INTERVAL in seconds ("10", "2.5") or with a unit ("500ms", "10s"),
// at least 100 ms; 10 s when it is not set or cannot be read.
std::chrono::milliseconds poll_interval_from_environment();
inline constexpr std::chrono::milliseconds kDefaultPollInterval{10'000};

}  // namespace quorvel::monitor
