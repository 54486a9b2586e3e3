/*
 * Implements WatchTable on top of the InotifyHub: each kernel watch descriptor maps to a row
 * holding the interests it serves and the device and inode it was set on, and a row is let go from
 * the kernel only once its last interest is removed. Roots are kept twice, by id in `root_of_` and
 * as a per-path stack of ids in `roots_`, so the latest watch() of a path can be undone alone.
 * Followed links and folders left out are sets of (path, owner) pairs, dropped together with the
 * owner's interests. The free functions answer questions about paths by calling stat or lstat on
 * them.
 */
#include "quorvel/monitor/watch_table.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "helper-common/path_components.h"

namespace quorvel::monitor {

namespace fs = std::filesystem;

namespace {

// What a watched folder reports. Reads and opens are not asked for: nothing
// downstream wants them, and they would only fill the kernel's queue.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

}  // namespace

bool is_within(const fs::path& path, const fs::path& base) { return helper_common::path_under(path, base); }

bool is_limit(const WatchError& error) {
  return error.kind == WatchErrorKind::WatchLimit || error.kind == WatchErrorKind::InstanceLimit;
}

// stat follows links, so a link to a folder counts as a folder here; any stat failure, such as a
// missing path, gives false.
bool is_dir(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// lstat does not follow, so this sees the link itself rather than its target.
bool is_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Any stat failure gives nothing; otherwise the device and inode pair lets two paths to one folder
// compare equal.
std::optional<WatchTable::Identity> identity_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return WatchTable::Identity{info.st_dev, info.st_ino};
}

// For a file root this is its parent, e.g. "/a/b.txt" gives "/a"; a bare name such as "b.txt" has
// an empty parent, so "." is used instead.
fs::path top_folder(const WatchTable::Root& root) {
  if (!root.file) return root.path;
  fs::path parent = root.path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::expected<int, WatchError> WatchTable::add_interest(const Interest& interest, bool follow) {
  // Without `follow`, IN_DONT_FOLLOW keeps a link at `interest.dir` from being followed to its
  // target.
  std::uint32_t mask = kFolderMask | (follow ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
  auto added = hub_.add_watch(client_, interest.dir, mask);
  if (!added) return std::unexpected(WatchError::from_errno(added.error(), interest.dir));
  const int wd = *added;
  // inotify gives back the same descriptor when an inode already watched is watched again, so an
  // existing row is reused and only a new descriptor counts as fresh.
  auto [it, fresh] = watches_.try_emplace(wd);
  if (fresh) {
    // Only fresh descriptors are counted: with max_watches 2 and two rows held, a third new
    // descriptor makes the size 3, so it is undone and reported as ENOSPC, the error the kernel
    // gives at its own limit.
    if (watches_.size() > max_watches_) {
      watches_.erase(it);
      hub_.remove_watch(client_, wd);
      return std::unexpected(WatchError::from_errno(ENOSPC, interest.dir));
    }
    // The identity is taken only when the row is made; if stat fails, device and inode stay 0.
    if (auto identity = identity_of(interest.dir)) {
      it->second.device = identity->device;
      it->second.inode = identity->inode;
    }
  }
  // The same folder can be reached twice (a new subfolder found both by its
  // creation event and by the scan of its parent): one interest is enough.
  std::vector<Interest>& interests = it->second.interests;
  if (std::find(interests.begin(), interests.end(), interest) == interests.end()) interests.push_back(interest);
  // Recorded even when the interest was already in place.
  if (touched_) touched_->emplace_back(wd, interest);
  return wd;
}

void WatchTable::release(int wd) {
  hub_.remove_watch(client_, wd);
  // Marks that room was freed, so the folders left out are worth trying again.
  freed_ = true;
}

void WatchTable::remove_interests_if(const std::function<bool(const Interest&)>& pred) {
  // erase returns the next iterator, which keeps the walk valid while rows go.
  for (auto it = watches_.begin(); it != watches_.end();) {
    std::erase_if(it->second.interests, pred);
    if (it->second.interests.empty()) {
      release(it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void WatchTable::remove_interest(int wd, const Interest& interest) {
  auto watch = watches_.find(wd);
  if (watch == watches_.end()) return;
  std::erase(watch->second.interests, interest);
  if (watch->second.interests.empty()) {
    release(wd);
    watches_.erase(watch);
  }
}

void WatchTable::forget_below(const fs::path& path, WatchId owner) {
  remove_interests_if([&](const Interest& x) {
    // Await interests are never dropped here; AwaitLink is judged by its link path, Link by its
    // folder or its link path, Folder by its folder alone.
    if (x.owner != owner || x.role == Role::Await) return false;
    if (x.role == Role::AwaitLink) return is_within(x.report_as, path);
    return is_within(x.dir, path) || (x.role == Role::Link && is_within(x.report_as, path));
  });
  std::erase_if(followed_, [&](const Entry& f) { return f.second == owner && is_within(f.first, path); });
  std::erase_if(left_out_, [&](const Entry& l) { return l.second == owner && is_within(l.first, path); });
}

void WatchTable::forget_watches(const std::set<WatchId>& owners) {
  remove_interests_if([&](const Interest& i) { return owners.contains(i.owner); });
  std::erase_if(followed_, [&](const Entry& f) { return owners.contains(f.second); });
}

void WatchTable::forget(const std::set<WatchId>& owners) {
  forget_watches(owners);
  // Unlike forget_watches(), this also drops the owners' folders left out.
  std::erase_if(left_out_, [&](const Entry& l) { return owners.contains(l.second); });
}

const WatchTable::Watch* WatchTable::find(int wd) const {
  auto found = watches_.find(wd);
  return found == watches_.end() ? nullptr : &found->second;
}

// The kernel has already let go of this descriptor, so the row is dropped without a call to the
// hub; `wd` must be in the table.
WatchTable::Watch WatchTable::take(int wd) {
  auto found = watches_.find(wd);
  Watch gone = std::move(found->second);
  watches_.erase(found);
  freed_ = true;
  return gone;
}

bool WatchTable::holds(const Interest& interest) const {
  bool held = false;
  for (const auto& [wd, watch] : watches_)
    held = held || std::find(watch.interests.begin(), watch.interests.end(), interest) != watch.interests.end();
  return held;
}

WatchTable::Identity WatchTable::identity(int wd) const {
  // at() throws std::out_of_range for a descriptor not in the table.
  const Watch& watch = watches_.at(wd);
  return Identity{watch.device, watch.inode};
}

WatchId WatchTable::add_root(Root root) {
  // Ids start at 1 and only grow, so none is reused and none equals 0, the default owner of an
  // Interest.
  const WatchId id = next_id_++;
  root_of_.emplace(id, std::move(root));
  return id;
}

// Appending here is what lets take_latest_root() undo the newest watch of the path first; the
// owner must already have a root.
void WatchTable::keep_root(WatchId owner) { roots_[root_of_.at(owner).path].push_back(owner); }

std::optional<WatchId> WatchTable::take_latest_root(const fs::path& path) {
  auto found = roots_.find(path);
  if (found == roots_.end()) return std::nullopt;
  const WatchId id = found->second.back();
  found->second.pop_back();
  // The path's entry goes with its last id, and the root's own row is dropped too.
  if (found->second.empty()) roots_.erase(found);
  root_of_.erase(id);
  return id;
}

bool WatchTable::is_recursive(WatchId owner) const {
  auto it = root_of_.find(owner);
  // A file root is never recursive, whatever its mode says.
  return it != root_of_.end() && !it->second.file && it->second.mode == RecursiveMode::Recursive;
}

bool WatchTable::is_top(const Interest& interest) const {
  if (interest.role != Role::Folder) return false;
  auto it = root_of_.find(interest.owner);
  if (it == root_of_.end()) return false;
  const Root& root = it->second;
  if (interest.dir != top_folder(root)) return false;
  // For a file root "/a/b.txt" the top interest is dir "/a" with name "b.txt"; for a folder root
  // it is the folder with an empty name.
  return root.file ? interest.name == root.path.filename().native() : interest.name.empty();
}

WatchTable::Chain WatchTable::chain_to(const fs::path& dir, WatchId owner) const {
  Chain chain;
  auto it = root_of_.find(owner);
  // An unknown owner, or a folder outside the root, gives an empty chain.
  if (it == root_of_.end() || !is_within(dir, it->second.path)) return chain;
  fs::path current = it->second.path;
  if (auto identity = identity_of(current)) chain.push_back(*identity);
  // Walks one component at a time from the root, e.g. root "/r" and dir "/r/x/y" yield /r, /r/x
  // and /r/x/y; a dir equal to the root gives ".", which is skipped, and components that cannot be
  // stat'ed add nothing.
  for (const fs::path& part : dir.lexically_relative(it->second.path)) {
    if (part == ".") continue;
    current /= part;
    if (auto identity = identity_of(current)) chain.push_back(*identity);
  }
  return chain;
}

}  // namespace quorvel::monitor
