/*
 * Implements PollingWalk and reads the poll interval from the environment. changes() stats the
 * root and every known folder. It forgets folders that went, then calls list() on folders whose
 * stamp differs or whose relist count is still above zero. list() stats each entry, compares it
 * with the previous listing, forgets subfolders that went and recurses into new ones. forget()
 * drops a folder's whole subtree. All three share folders_ and add to the same report vector,
 * which is null at the first walk, so that walk only takes stock.
 */
#include "quorvel/monitor/polling_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace quorvel::monitor {

namespace {

namespace fs = std::filesystem;

// Widened before multiplying so a 32-bit time_t cannot overflow; {2 s, 5 ns} gives 2'000'000'005.
std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::vector<fs::path> PollingWalk::changes() {
  // Reset at each call, so last_cost() describes only this walk.
  cost_ = Cost{};
  std::vector<fs::path> out;
  // At the first walk list() and forget() still fill folders_ but report nothing.
  std::vector<fs::path>* report = walked_ ? &out : nullptr;
  walked_ = true;
  // Every known folder's stamps first; a folder that went is forgotten with
  // what was in it.
  std::vector<std::pair<fs::path, Stamp>> changed;
  std::vector<fs::path> gone;
  struct stat root_info {};
  ++cost_.folders;
  // A root that is missing or not a folder forgets the whole known tree, reporting the root, every
  // folder and every file.
  if (::stat(root_.c_str(), &root_info) != 0 || !S_ISDIR(root_info.st_mode)) {
    forget(root_, report);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Folders carry size 0: only their times and inode are compared.
  const Stamp root_stamp{0, nanoseconds(root_info.st_mtim), nanoseconds(root_info.st_ctim), root_info.st_ino};
  // The loop below never sees a root that is not yet known (first walk, or after it vanished), so
  // it is queued here.
  if (!folders_.contains(root_)) changed.emplace_back(root_, root_stamp);
  for (const auto& [dir, folder] : folders_) {
    Stamp now = root_stamp;  // the root was stat'ed above
    if (dir != root_) {
      struct stat info {};
      ++cost_.folders;
      if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        // Collected rather than forgotten here, because forget() erases from folders_ while the
        // loop is iterating it.
        gone.push_back(dir);
        continue;
      }
      now = Stamp{0, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim), info.st_ino};
    }
    // relist above zero forces a listing even when the stamps match, to catch names and attributes
    // a share still had cached.
    if (now != folder.stamp || folder.relist > 0) changed.emplace_back(dir, now);
  }
  for (const fs::path& dir : gone)
    if (folders_.contains(dir)) forget(dir, report);
  for (const auto& [dir, stamp] : changed) list(dir, stamp, report);
  std::sort(out.begin(), out.end());
  // Duplicates are dropped, so each path appears once, in path order.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void PollingWalk::list(const fs::path& dir, const Stamp& stamp, std::vector<fs::path>* out) {
  ++cost_.listed;
  // The handle is closed by closedir on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) {
    // A folder that cannot be opened (removed since its stat, or unreadable) is forgotten with its
    // contents.
    forget(dir, out);
    return;
  }
  Folder fresh;
  fresh.stamp = stamp;
  // operator[] inserts an empty Folder for a folder seen for the first time; its default Stamp
  // marks that first listing.
  Folder& old = folders_[dir];
  // Listed for a change (not the first time): again at the next walks.
  fresh.relist = old.stamp == Stamp{} ? 0 : (old.stamp != stamp ? kRelistWalks : std::max(0, old.relist - 1));
  std::map<std::string, Stamp> subfolder_stamps;  // by name, as lstat gave them
  while (dirent* entry = ::readdir(handle.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = dir / name;
    struct stat info {};
    ++cost_.files;
    // An entry removed since readdir is skipped. lstat does not follow links, so a link to a
    // folder counts as a file.
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      fresh.folders.insert(name);
      subfolder_stamps.emplace(name, Stamp{0, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim), info.st_ino});
      continue;
    }
    const Stamp now{static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim),
                    info.st_ino};
    auto before = old.files.find(name);
    if (out && (before == old.files.end() || before->second != now)) out->push_back(path);
    fresh.files.emplace(name, now);
  }
  if (out)
    for (const auto& [name, stamp_before] : old.files)
      if (!fresh.files.contains(name)) out->push_back(dir / name);
  // Copied before the move below overwrites the same map entry that old refers to.
  const std::set<std::string> old_folders = old.folders;
  folders_[dir] = std::move(fresh);
  for (const std::string& name : old_folders)
    if (!folders_[dir].folders.contains(name)) forget(dir / name, out);
  for (const auto& [name, sub_stamp] : subfolder_stamps) {
    const fs::path sub = dir / name;
    // A known subfolder is not listed here; changes() compares it by its own stat.
    if (folders_.contains(sub)) continue;  // compared by its own stamps
    if (out) out->push_back(sub);
    // A new subfolder is reported and listed at once. Its old listing is empty, so each of its
    // files is reported too.
    list(sub, sub_stamp, out);
  }
}

void PollingWalk::forget(const fs::path& dir, std::vector<fs::path>* out) {
  auto found = folders_.find(dir);
  if (found == folders_.end()) return;
  // Moved out before erasing, so the recursion over subfolders never touches this entry.
  Folder folder = std::move(found->second);
  folders_.erase(found);
  if (out) {
    out->push_back(dir);
    for (const auto& [name, stamp] : folder.files) out->push_back(dir / name);
  }
  for (const std::string& name : folder.folders) forget(dir / name, out);
}

std::chrono::milliseconds poll_interval_from_environment() {
  const char* text = std::getenv("ZQ_POLL_INTERVAL");
  if (!text || !*text) return kDefaultPollInterval;
  std::string value(text);
  double scale = 1000.0;  // seconds
  // "ms" is tested before "s" because "500ms" also ends in "s".
  if (value.ends_with("ms")) {
    scale = 1.0;
    value.resize(value.size() - 2);
  } else if (value.ends_with("s")) {
    value.resize(value.size() - 1);
  }
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  // strtod must consume the whole text ("x" consumes nothing). The value must be above zero, which
  // also rejects "-1" and NaN, and at most one day (86,400,000 ms). Anything else falls back to
  // the default.
  if (value.empty() || end != value.c_str() + value.size() || !(number > 0) || number * scale > 86'400'000.0)
    return kDefaultPollInterval;
  // Values below 100 ms are raised to 100: "10ms" gives 100, and "2.5" gives 2500.
  return std::max(std::chrono::milliseconds(100), std::chrono::milliseconds(static_cast<std::int64_t>(number * scale)));
}

}  // namespace quorvel::monitor
