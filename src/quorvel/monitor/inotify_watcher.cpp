#include "quorvel/monitor/inotify_watcher.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "helper-common/canonical_path.h"
#include "helper-common/path_components.h"
#include "zqlog/log.h"

namespace quorvel::monitor {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWatcherLog = "quorvel::monitor::watcher";

// What a watched folder reports. Reads and opens are not asked for: nothing
// downstream wants them, and they would only fill the kernel's queue.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

// How often a lost folder is looked for again from above when it keeps
// appearing and going while its wait is set up.
constexpr int kReRootAttempts = 4;

// Adds an event about `paths`, unless it is about nothing watched.
void emit(std::vector<std::expected<WatchEvent, WatchError>>& out, EventKind kind, ModifyKind modify,
          std::vector<fs::path> paths) {
  if (!paths.empty()) out.push_back(WatchEvent{kind, modify, std::move(paths)});
}

void push_unique(std::vector<fs::path>& paths, fs::path path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
}

// The folders without those that lie in another of them.
std::vector<fs::path> outermost(std::vector<fs::path> folders);

// One rescan per reason, in the order the reasons first came, each with the
// outermost of its folders (or everything).
void coalesce(std::vector<Rescan>& rescans) {
  if (rescans.size() < 2) return;
  std::vector<Rescan> merged;
  for (Rescan& rescan : rescans) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const Rescan& m) { return m.reason == rescan.reason; });
    if (same == merged.end()) {
      merged.push_back(std::move(rescan));
      continue;
    }
    same->everything = same->everything || rescan.everything;
    for (fs::path& folder : rescan.folders) same->folders.push_back(std::move(folder));
  }
  for (Rescan& rescan : merged) {
    if (rescan.everything)
      rescan.folders.clear();
    else
      rescan.folders = outermost(std::move(rescan.folders));
  }
  rescans = std::move(merged);
}

// The folders without those that lie in another of them.
std::vector<fs::path> outermost(std::vector<fs::path> folders) {
  std::sort(folders.begin(), folders.end());
  std::vector<fs::path> kept;
  for (fs::path& folder : folders)
    if (kept.empty() || !helper_common::path_under(folder, kept.back())) kept.push_back(std::move(folder));
  return kept;
}

bool is_limit(const WatchError& error) {
  return error.kind == WatchErrorKind::WatchLimit || error.kind == WatchErrorKind::InstanceLimit;
}

bool is_dir(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

bool is_within(const fs::path& path, const fs::path& base) { return helper_common::path_under(path, base); }

std::expected<std::unique_ptr<InotifyWatcher>, WatchError> InotifyWatcher::create(Sink sink, RescanSink rescans,
                                                                                 Options options) {
  auto hub = InotifyHub::shared();
  if (!hub) return std::unexpected(std::move(hub.error()));
  std::unique_ptr<InotifyWatcher> watcher(
      new (std::nothrow) InotifyWatcher(std::move(*hub), std::move(sink), std::move(rescans), options));
  if (!watcher) return std::unexpected(WatchError::of_errno(ENOMEM));
  watcher->hub_->attach(watcher.get());
  return watcher;
}

InotifyWatcher::InotifyWatcher(std::shared_ptr<InotifyHub> hub, Sink sink, RescanSink rescans, Options options)
    : hub_(std::move(hub)), sink_(std::move(sink)), rescan_sink_(std::move(rescans)), options_(options) {}

InotifyWatcher::~InotifyWatcher() { hub_->detach(this); }

void InotifyWatcher::wake() { hub_->wake(this); }

void InotifyWatcher::release_watch(int wd) {
  hub_->remove_watch(this, wd);
  freed_ = true;
}

std::expected<void, WatchError> InotifyWatcher::watch(const fs::path& path, RecursiveMode mode) {
  // The system would watch whatever the text before a NUL byte names.
  if (helper_common::holds_nul_byte(path))
    return std::unexpected(WatchError{WatchErrorKind::Io, std::string(helper_common::kNulByteMessage), {path}});
  std::lock_guard lock(mutex_);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(WatchError::from_errno(errno, path));

  const WatchId id = next_id_++;
  const bool file = !S_ISDIR(st.st_mode);
  root_of_.emplace(id, Root{path, mode, file, false});
  // A folder opens at the limit of watches too: what does not fit is left
  // out (the folder itself too, if need be) as when the limit is met later.
  auto added = establish(id, file ? AtLimit::Fail : AtLimit::LeaveOut);
  if (!added && !file && is_limit(added.error())) {
    remove_interests_if([&](const Interest& i) { return i.owner == id; });
    std::erase_if(followed_, [&](const auto& f) { return f.second == id; });
    root_of_.at(id).lost = true;
    left_out_.emplace(path, id);
    added = {};
  }
  if (!added) {
    remove_interests_if([&](const Interest& i) { return i.owner == id; });
    std::erase_if(followed_, [&](const auto& f) { return f.second == id; });
    std::erase_if(left_out_, [&](const auto& l) { return l.second == id; });
    root_of_.erase(id);
    if (file) added.error().paths = {path};
    return added;
  }
  roots_[path].push_back(id);
  if (!left_out_.empty()) wake();  // the reader's pass says how many are left out
  return {};
}

std::expected<void, WatchError> InotifyWatcher::unwatch(const fs::path& path) {
  std::lock_guard lock(mutex_);
  auto found = roots_.find(path);
  if (found == roots_.end())
    return std::unexpected(WatchError{WatchErrorKind::WatchNotFound, "Path is not watched", {path}});
  const WatchId id = found->second.back();
  found->second.pop_back();
  if (found->second.empty()) roots_.erase(found);
  root_of_.erase(id);
  remove_interests_if([&](const Interest& i) { return i.owner == id; });
  std::erase_if(followed_, [&](const auto& f) { return f.second == id; });
  std::erase_if(left_out_, [&](const auto& l) { return l.second == id; });
  // Watches were freed: folders left out at the limit may fit now.
  if (!left_out_.empty()) wake();
  return {};
}

void InotifyWatcher::check() {
  check_requested_ = true;
  wake();
}

std::size_t InotifyWatcher::kernel_watch_count() const {
  std::lock_guard lock(mutex_);
  return watches_.size();
}

std::size_t InotifyWatcher::unwatched_folder_count() const {
  std::lock_guard lock(mutex_);
  return left_out_.size();
}

std::optional<InotifyWatcher::Identity> InotifyWatcher::identity_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Identity{info.st_dev, info.st_ino};
}

std::expected<int, WatchError> InotifyWatcher::add_interest(const Interest& interest, bool follow) {
  std::uint32_t mask = kFolderMask | (follow ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
  auto added = hub_->add_watch(this, interest.dir, mask);
  if (!added) return std::unexpected(WatchError::from_errno(added.error(), interest.dir));
  const int wd = *added;
  auto [it, fresh] = watches_.try_emplace(wd);
  if (fresh) {
    if (watches_.size() > options_.max_watches) {
      watches_.erase(it);
      hub_->remove_watch(this, wd);
      return std::unexpected(WatchError::from_errno(ENOSPC, interest.dir));
    }
    if (auto identity = identity_of(interest.dir)) {
      it->second.device = identity->device;
      it->second.inode = identity->inode;
    }
  }
  // The same folder can be reached twice (a new subfolder found both by its
  // creation event and by the scan of its parent): one interest is enough.
  std::vector<Interest>& interests = it->second.interests;
  if (std::find(interests.begin(), interests.end(), interest) == interests.end()) interests.push_back(interest);
  if (touched_) touched_->emplace_back(wd, interest);
  return wd;
}

std::expected<void, WatchError> InotifyWatcher::add_tree(const fs::path& dir, WatchId owner, Chain chain, bool follow,
                                                         AtLimit at_limit, Output* created) {
  // The top folder is the one asked for (or the one just made): any failure
  // counts. Below it, a folder that vanished or cannot be read is skipped; one
  // past the limit of watches fails the whole, or is left out to be tried
  // again, as the caller says.
  auto top = add_interest(Interest{dir, {}, owner}, follow);
  if (!top) return std::unexpected(std::move(top.error()));
  chain.push_back(Identity{watches_[*top].device, watches_[*top].inode});

  struct Pending {
    fs::path dir;
    Chain chain;
  };
  std::vector<Pending> pending{{dir, std::move(chain)}};
  while (!pending.empty()) {
    Pending current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current.dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& child = it->path();
      if (created) emit(created->items, EventKind::Create, ModifyKind::None, {child});
      std::error_code status_ec;
      const fs::file_type type = it->symlink_status(status_ec).type();
      const bool link = type == fs::file_type::symlink;
      if (link) {
        struct stat target {};
        if (::stat(child.c_str(), &target) != 0) {
          await_link(child, owner, nullptr);  // leads nowhere yet
          continue;
        }
        if (S_ISREG(target.st_mode)) {
          if (auto linked = add_link(child, owner); !linked && is_limit(linked.error())) {
            if (at_limit == AtLimit::Fail) return linked;
            left_out_.emplace(child, owner);
          }
          continue;
        }
        if (!S_ISDIR(target.st_mode)) continue;
        const Identity identity{target.st_dev, target.st_ino};
        if (std::find(current.chain.begin(), current.chain.end(), identity) != current.chain.end()) continue;  // a cycle
        followed_.emplace(child, owner);
      } else if (type != fs::file_type::directory) {
        continue;
      }
      auto added = add_interest(Interest{child, {}, owner}, link);
      if (!added) {
        if (is_limit(added.error())) {
          if (at_limit == AtLimit::Fail) return std::unexpected(std::move(added.error()));
          left_out_.emplace(child, owner);
        }
        continue;
      }
      Chain next = current.chain;
      next.push_back(Identity{watches_[*added].device, watches_[*added].inode});
      pending.push_back({child, std::move(next)});
    }
  }
  return {};
}

std::expected<void, WatchError> InotifyWatcher::add_link(const fs::path& link, WatchId owner) {
  std::error_code ec;
  const fs::path target = fs::canonical(link, ec);
  if (ec) return std::unexpected(WatchError::from_errno(ec.value(), link));
  followed_.emplace(link, owner);
  auto added = add_interest(Interest{target.parent_path(), target.filename().native(), owner, Role::Link, link}, true);
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

std::optional<fs::path> InotifyWatcher::link_target(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  if (target.is_relative()) target = link.parent_path() / target;
  return target.lexically_normal();
}

void InotifyWatcher::await_link(const fs::path& link, WatchId owner, Output* out) {
  // Marked as followed, so that the link's own removal takes the wait along.
  followed_.emplace(link, owner);
  for (int attempt = 0; attempt < kReRootAttempts; ++attempt) {
    struct stat target {};
    if (::stat(link.c_str(), &target) == 0) {
      // The target is back: followed as when it was first met, and what it
      // holds now is looked at again under the link's path.
      if (!out) return;
      add_entry(link, owner, *out, false);
      out->set_again.push_back(link);
      out->rescans.push_back(Rescan{Rescan::Reason::WatchSetAgain, false, {link}});
      return;
    }
    const std::optional<fs::path> leads_to = link_target(link);
    if (!leads_to) return;  // no link any more
    // The nearest folder above the target that exists waits for the next
    // name down.
    fs::path missing = *leads_to;
    fs::path above = missing.parent_path();
    while (!above.empty() && above != missing && !is_dir(above)) {
      missing = above;
      above = above.parent_path();
    }
    if (above.empty() || above == missing) return;  // nothing above exists; check() tries again
    const Interest wait{above, missing.filename().native(), owner, Role::AwaitLink, link};
    if (!add_interest(wait, true)) return;
    if (!fs::exists(fs::symlink_status(missing))) return;  // waiting
    // It appeared while the wait was set up: look again.
    remove_interests_if([&](const Interest& x) { return x == wait; });
  }
}

fs::path InotifyWatcher::reported_path(const Interest& interest) {
  return interest.role == Role::Link || interest.role == Role::AwaitLink ? interest.report_as : interest.dir;
}

void InotifyWatcher::add_entry(const fs::path& path, WatchId owner, Output& out, bool report_created) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return;
  std::expected<void, WatchError> added;
  if (S_ISLNK(entry.st_mode)) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
      await_link(path, owner, &out);
      return;
    }
    if (S_ISREG(target.st_mode)) {
      added = add_link(path, owner);
    } else if (S_ISDIR(target.st_mode)) {
      Chain chain = chain_to(path.parent_path(), owner);
      const Identity identity{target.st_dev, target.st_ino};
      if (std::find(chain.begin(), chain.end(), identity) != chain.end()) return;  // a cycle
      followed_.emplace(path, owner);
      added = add_tree(path, owner, std::move(chain), true, AtLimit::LeaveOut, report_created ? &out : nullptr);
    }
  } else if (S_ISDIR(entry.st_mode)) {
    added = add_tree(path, owner, chain_to(path.parent_path(), owner), false, AtLimit::LeaveOut,
                     report_created ? &out : nullptr);
  }
  if (!added && is_limit(added.error())) left_out_.emplace(path, owner);
}

std::expected<void, WatchError> InotifyWatcher::establish(WatchId owner, AtLimit at_limit) {
  Root& root = root_of_.at(owner);
  if (root.file) {
    auto added = add_interest(Interest{top_folder(root), root.path.filename().native(), owner}, true);
    if (!added) return std::unexpected(std::move(added.error()));
    root.top_wd = *added;
    // A linked file changes where its target lies.
    if (is_link(root.path) && !add_link(root.path, owner)) await_link(root.path, owner, nullptr);
    return {};
  }
  if (root.mode == RecursiveMode::Recursive) return add_tree(root.path, owner, {}, true, at_limit, nullptr);
  auto added = add_interest(Interest{root.path, {}, owner}, true);
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

void InotifyWatcher::remove_interests_if(const std::function<bool(const Interest&)>& pred) {
  for (auto it = watches_.begin(); it != watches_.end();) {
    std::erase_if(it->second.interests, pred);
    if (it->second.interests.empty()) {
      release_watch(it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void InotifyWatcher::forget_below(const fs::path& path, WatchId owner) {
  remove_interests_if([&](const Interest& x) {
    if (x.owner != owner || x.role == Role::Await) return false;
    if (x.role == Role::AwaitLink) return is_within(x.report_as, path);
    return is_within(x.dir, path) || (x.role == Role::Link && is_within(x.report_as, path));
  });
  std::erase_if(followed_, [&](const auto& f) { return f.second == owner && is_within(f.first, path); });
  std::erase_if(left_out_, [&](const auto& l) { return l.second == owner && is_within(l.first, path); });
}

bool InotifyWatcher::is_recursive(WatchId owner) const {
  auto it = root_of_.find(owner);
  return it != root_of_.end() && !it->second.file && it->second.mode == RecursiveMode::Recursive;
}

fs::path InotifyWatcher::top_folder(const Root& root) const {
  if (!root.file) return root.path;
  fs::path parent = root.path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool InotifyWatcher::is_top(const Interest& interest) const {
  if (interest.role != Role::Folder) return false;
  auto it = root_of_.find(interest.owner);
  if (it == root_of_.end()) return false;
  const Root& root = it->second;
  if (interest.dir != top_folder(root)) return false;
  return root.file ? interest.name == root.path.filename().native() : interest.name.empty();
}

InotifyWatcher::Chain InotifyWatcher::chain_to(const fs::path& dir, WatchId owner) const {
  Chain chain;
  auto it = root_of_.find(owner);
  if (it == root_of_.end() || !is_within(dir, it->second.path)) return chain;
  fs::path current = it->second.path;
  if (auto identity = identity_of(current)) chain.push_back(*identity);
  for (const fs::path& part : dir.lexically_relative(it->second.path)) {
    if (part == ".") continue;
    current /= part;
    if (auto identity = identity_of(current)) chain.push_back(*identity);
  }
  return chain;
}

void InotifyWatcher::on_event(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name) {
  std::lock_guard lock(mutex_);
  handle(wd, mask, cookie, name, pass_);
}

void InotifyWatcher::on_overflow() {
  std::lock_guard lock(mutex_);
  handle(-1, IN_Q_OVERFLOW, 0, {}, pass_);
}

void InotifyWatcher::on_mounts_changed() {
  std::lock_guard lock(mutex_);
  check_mounts(pass_);
}

void InotifyWatcher::finish_pass(bool move_due, bool freed) {
  Output out;
  {
    std::lock_guard lock(mutex_);
    if (move_due) flush_pending_move(pass_);
    if (check_requested_.exchange(false)) {
      resync_all(pass_, true, Rescan::Reason::WatchSetAgain);
      retry_left_out(pass_);
    }
    if (freed_ || (freed && !left_out_.empty())) retry_left_out(pass_);
    pass_.left_out = left_out_.size();
    out = std::move(pass_);
    pass_ = Output{};
  }
  deliver(out);
}

void InotifyWatcher::deliver(Output& out) {
  std::set<fs::path> logged;
  for (const fs::path& path : out.set_again)
    if (logged.insert(path).second) ZQ_DEBUG(kWatcherLog, "Watch set again.", {"path", path.string()});
  coalesce(out.rescans);
  // One line when folders are left out, not one per folder: again only when
  // more are left out than the last line said.
  if (out.left_out > left_out_warned_) {
    ZQ_WARN(kWatcherLog, "Folders are not watched: the limit of inotify watches is reached.",
            {"unwatched_folders", out.left_out},
            {"limit", inotify_limit_text("max_user_watches")});
  } else if (out.left_out == 0 && left_out_warned_ > 0) {
    ZQ_INFO(kWatcherLog, "Every folder is watched again.");
  }
  left_out_warned_ = out.left_out;
  for (auto& item : out.items) sink_(std::move(item));
  if (rescan_sink_)
    for (auto& rescan : out.rescans) rescan_sink_(std::move(rescan));
}

void InotifyWatcher::flush_pending_move(Output& out) {
  if (!pending_move_) return;
  emit(out.items, EventKind::Modify, ModifyKind::Name, std::move(pending_move_->from));
  pending_move_.reset();
}

void InotifyWatcher::handle(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name, Output& out) {
  if (mask & IN_Q_OVERFLOW) {
    flush_pending_move(out);
    out.items.push_back(std::unexpected(WatchError::queue_overflow()));
    // Whatever happened meanwhile is unknown: every watch is set again by
    // path (folders made meanwhile are watched), and everything is looked at.
    resync_all(out, false, Rescan::Reason::QueueOverflow);
    retry_left_out(out);
    out.rescans.push_back(Rescan{Rescan::Reason::QueueOverflow, true, {}});
    return;
  }
  if (pending_move_ && !((mask & IN_MOVED_TO) && cookie == pending_move_->cookie)) flush_pending_move(out);

  auto found = watches_.find(wd);
  if (found == watches_.end()) return;  // removed by us; its last events are stale
  if (mask & IN_IGNORED) {
    Watch gone = std::move(found->second);
    watches_.erase(found);
    freed_ = true;
    on_watch_gone(std::move(gone), out);
    return;
  }
  if (mask & IN_MOVE_SELF) {
    on_moved(wd, out);
    return;
  }

  // The interests are copied: what follows may add and remove watches.
  const std::vector<Interest> interests = found->second.interests;
  // Names that appeared or left in a folder that a recursive watch covers,
  // with that watch's owner; lost folders whose missing name appeared; and
  // the paths the event is about.
  struct Entry {
    fs::path path;
    WatchId owner;
  };
  std::vector<Entry> entries;
  std::vector<WatchId> awaited;
  std::vector<Interest> awaited_links;
  std::vector<fs::path> paths;
  for (const Interest& i : interests) {
    switch (i.role) {
      case Role::Await:
        if (!name.empty() && i.name == name && (mask & (IN_CREATE | IN_MOVED_TO))) awaited.push_back(i.owner);
        break;
      case Role::AwaitLink:
        if (!name.empty() && i.name == name && (mask & (IN_CREATE | IN_MOVED_TO))) awaited_links.push_back(i);
        break;
      case Role::Link:
        if (!name.empty() && i.name == name) push_unique(paths, i.report_as);
        break;
      case Role::Folder:
        if (name.empty()) {
          if (i.name.empty()) push_unique(paths, i.dir);
        } else if (i.name.empty() || i.name == name) {
          push_unique(paths, i.dir / name);
          if (i.name.empty() && is_recursive(i.owner)) entries.push_back({i.dir / name, i.owner});
        }
        break;
    }
  }
  const bool folder = (mask & IN_ISDIR) != 0;
  auto followed = [&](const Entry& e) { return followed_.contains({e.path, e.owner}); };

  if (mask & IN_MOVED_FROM) {
    pending_move_ = PendingMove{cookie, std::move(paths)};
    // The folder (or link) left this place: its watches, and those below it,
    // would go on reporting under paths that no longer exist.
    for (const Entry& e : entries)
      if (folder || followed(e)) forget_below(e.path, e.owner);
    return;
  }
  if (mask & IN_MOVED_TO) {
    std::vector<fs::path> all;
    if (pending_move_) all = std::move(pending_move_->from);
    pending_move_.reset();
    for (auto& p : paths) all.push_back(std::move(p));
    emit(out.items, EventKind::Modify, ModifyKind::Name, std::move(all));
  } else if (mask & IN_CREATE) {
    emit(out.items, EventKind::Create, ModifyKind::None, std::move(paths));
  } else if (mask & IN_MODIFY) {
    emit(out.items, EventKind::Modify, ModifyKind::Data, std::move(paths));
  } else if (mask & IN_ATTRIB) {
    emit(out.items, EventKind::Modify, ModifyKind::Metadata, std::move(paths));
  } else if (mask & (IN_DELETE | IN_DELETE_SELF)) {
    emit(out.items, EventKind::Remove, ModifyKind::None, std::move(paths));
  }

  if (mask & IN_DELETE) {
    for (const Entry& e : entries)
      if (folder || followed(e)) forget_below(e.path, e.owner);
  }
  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    for (const Entry& e : entries) {
      // A name moved over another drops what the old one was followed to.
      if ((mask & IN_MOVED_TO) && (folder || followed(e))) forget_below(e.path, e.owner);
      if (folder || is_link(e.path)) add_entry(e.path, e.owner, out, true);
    }
  }
  std::set<WatchId> appeared;
  for (WatchId owner : awaited)
    if (root_of_.contains(owner) && root_of_.at(owner).lost) appeared.insert(owner);
  clear_awaits(appeared);
  for (WatchId owner : appeared) re_root(owner, out, false);
  for (const Interest& link : awaited_links) {
    if (!root_of_.contains(link.owner)) continue;
    remove_interests_if([&](const Interest& x) { return x == link; });
    await_link(link.report_as, link.owner, &out);
  }
}

void InotifyWatcher::on_watch_gone(Watch gone, Output& out) {
  // The folder was deleted or its file system unmounted.
  std::set<WatchId> lost;
  std::set<WatchId> waiting;
  std::vector<std::pair<fs::path, WatchId>> below;
  std::vector<Interest> links;
  for (const Interest& i : gone.interests) {
    if (!root_of_.contains(i.owner)) continue;
    switch (i.role) {
      case Role::Await: waiting.insert(i.owner); break;
      // The target's folder went, or the folder above it that was waited
      // on: the link is waited for from the nearest folder above.
      case Role::Link:
      case Role::AwaitLink: links.push_back(i); break;
      case Role::Folder:
        if (is_top(i))
          lost.insert(i.owner);
        else if (is_recursive(i.owner))
          below.emplace_back(i.dir, i.owner);
        break;
    }
  }
  roots_lost(lost, out);
  std::erase_if(waiting, [&](WatchId owner) { return lost.contains(owner) || !root_of_.at(owner).lost; });
  clear_awaits(waiting);
  for (WatchId owner : waiting) re_root(owner, out, false);
  for (const Interest& link : links) {
    if (lost.contains(link.owner) || root_of_.at(link.owner).lost) continue;
    await_link(link.report_as, link.owner, &out);
  }
  for (const auto& [dir, owner] : below) {
    if (lost.contains(owner) || root_of_.at(owner).lost) continue;
    if (!is_dir(dir)) {
      // A linked folder whose target went: waited for where the link leads.
      if (followed_.contains({dir, owner}) && is_link(dir)) {
        forget_below(dir, owner);
        await_link(dir, owner, &out);
      }
      continue;
    }
    // A folder is still found at the path (the gone one was unmounted, or
    // replaced at once): watch it, unless its creation was seen already.
    bool watched = false;
    for (const auto& [wd, watch] : watches_)
      watched = watched || std::find(watch.interests.begin(), watch.interests.end(), Interest{dir, {}, owner}) !=
                               watch.interests.end();
    if (watched) continue;
    forget_below(dir, owner);
    add_entry(dir, owner, out, false);
    out.set_again.push_back(dir);
    out.rescans.push_back(Rescan{Rescan::Reason::WatchSetAgain, false, {dir}});
  }
}

void InotifyWatcher::on_moved(int wd, Output& out) {
  // The folder of this watch was moved. Its interests whose path still
  // names it (it came back, or only a name above it changed) stay; the others
  // would report under a path that names something else now.
  const Watch& moved = watches_.at(wd);
  const Identity here{moved.device, moved.inode};
  const std::vector<Interest> interests = moved.interests;
  std::set<WatchId> lost;
  std::set<WatchId> waiting;
  std::vector<std::pair<fs::path, WatchId>> stale;
  std::vector<Interest> links;
  for (const Interest& i : interests) {
    if (!root_of_.contains(i.owner)) continue;
    switch (i.role) {
      case Role::Await: waiting.insert(i.owner); break;
      case Role::Link:
      case Role::AwaitLink: links.push_back(i); break;
      case Role::Folder: {
        if (identity_of(i.dir) == here) break;
        if (is_top(i))
          lost.insert(i.owner);
        else
          stale.emplace_back(i.dir, i.owner);
        break;
      }
    }
  }
  roots_lost(lost, out);
  for (const auto& [dir, owner] : stale) {
    if (lost.contains(owner) || !root_of_.contains(owner) || root_of_.at(owner).lost) continue;
    const bool link = followed_.contains({dir, owner}) && is_link(dir);
    forget_below(dir, owner);
    if (is_dir(dir))
      add_entry(dir, owner, out, false);
    else if (link)
      await_link(dir, owner, &out);
    out.set_again.push_back(dir);
    out.rescans.push_back(Rescan{Rescan::Reason::WatchSetAgain, false, {dir}});
  }
  for (const Interest& link : links) {
    if (lost.contains(link.owner)) continue;
    remove_interests_if([&](const Interest& x) { return x == link; });
    if (link.role == Role::AwaitLink || !add_link(link.report_as, link.owner))
      await_link(link.report_as, link.owner, &out);
  }
  std::erase_if(waiting, [&](WatchId owner) {
    return lost.contains(owner) || !root_of_.contains(owner) || !root_of_.at(owner).lost;
  });
  clear_awaits(waiting);
  for (WatchId owner : waiting) re_root(owner, out, false);
}

void InotifyWatcher::roots_lost(const std::set<WatchId>& owners, Output& out) {
  if (owners.empty()) return;
  // One pass for all: a folder that held the files of many watches takes
  // them all at once.
  remove_interests_if([&](const Interest& i) { return owners.contains(i.owner); });
  std::erase_if(followed_, [&](const auto& f) { return owners.contains(f.second); });
  std::erase_if(left_out_, [&](const auto& l) { return owners.contains(l.second); });
  for (WatchId owner : owners) {
    root_of_.at(owner).lost = true;
    re_root(owner, out, false);
  }
}

void InotifyWatcher::clear_awaits(const std::set<WatchId>& owners) {
  if (owners.empty()) return;
  remove_interests_if([&](const Interest& i) { return i.role == Role::Await && owners.contains(i.owner); });
}

void InotifyWatcher::re_root(WatchId owner, Output& out, bool clear) {
  Root& root = root_of_.at(owner);
  if (clear) clear_awaits({owner});
  const fs::path top = top_folder(root);
  for (int attempt = 0; attempt < kReRootAttempts; ++attempt) {
    if (is_dir(top)) {
      auto established = establish(owner, AtLimit::LeaveOut);
      if (established) {
        root.lost = false;
        left_out_.erase({top, owner});
        out.set_again.push_back(root.path);
        out.rescans.push_back(Rescan{Rescan::Reason::WatchSetAgain, false, {top}});
        return;
      }
      remove_interests_if([&](const Interest& i) { return i.owner == owner; });
      if (is_limit(established.error())) {
        left_out_.emplace(top, owner);  // tried again with the others
        return;
      }
      // Gone again meanwhile: wait for it from above.
    }
    // The nearest folder above that exists waits for the next name down.
    fs::path missing = top;
    fs::path above = top.parent_path();
    while (!above.empty() && above != missing && !is_dir(above)) {
      missing = above;
      above = above.parent_path();
    }
    if (above.empty() || above == missing) return;  // nothing above exists; check() tries again
    if (!add_interest(Interest{above, missing.filename().native(), owner, Role::Await}, true)) return;
    if (!fs::exists(fs::symlink_status(missing))) return;  // waiting
    // It appeared while the wait was set up: look again.
    clear_awaits({owner});
  }
}

void InotifyWatcher::resync_all(Output& out, bool report, Rescan::Reason reason) {
  std::vector<WatchId> owners;
  for (const auto& [id, root] : root_of_) owners.push_back(id);
  for (WatchId owner : owners)
    if (root_of_.contains(owner)) resync(owner, out, report, reason);
}

bool InotifyWatcher::in_place(const Root& root, WatchId owner) const {
  // A file's folder whose watch is on the folder now at its path: all there
  // is to check for a file that is no link (a link's target is looked up by
  // the full check).
  if (!root.file || is_link(root.path)) return false;
  auto watch = watches_.find(root.top_wd);
  if (watch == watches_.end()) return false;
  const Interest top{top_folder(root), root.path.filename().native(), owner};
  const auto& interests = watch->second.interests;
  return identity_of(top.dir) == Identity{watch->second.device, watch->second.inode} &&
         std::find(interests.begin(), interests.end(), top) != interests.end();
}

void InotifyWatcher::resync(WatchId owner, Output& out, bool report, Rescan::Reason reason) {
  const Root& root = root_of_.at(owner);
  if (root.lost) {
    re_root(owner, out);
    return;
  }
  if (in_place(root, owner)) return;
  std::vector<std::pair<int, Interest>> before;
  for (const auto& [wd, watch] : watches_)
    for (const Interest& i : watch.interests)
      if (i.owner == owner && i.role != Role::Await) before.emplace_back(wd, i);

  std::vector<std::pair<int, Interest>> touched;
  touched_ = &touched;
  auto established = establish(owner, AtLimit::LeaveOut);
  touched_ = nullptr;
  if (!established) {
    roots_lost({owner}, out);
    return;
  }
  auto contains = [](const std::vector<std::pair<int, Interest>>& list, const std::pair<int, Interest>& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
  };
  // What was watched and is not where the path leads now goes.
  std::vector<fs::path> changed;
  for (const auto& entry : before) {
    if (contains(touched, entry)) continue;
    auto watch = watches_.find(entry.first);
    if (watch != watches_.end()) {
      std::erase(watch->second.interests, entry.second);
      if (watch->second.interests.empty()) {
        release_watch(entry.first);
        watches_.erase(watch);
      }
    }
    push_unique(changed, reported_path(entry.second));
  }
  for (const auto& entry : touched)
    if (!contains(before, entry))
      push_unique(changed, reported_path(entry.second));
  if (!report || changed.empty()) return;
  changed = outermost(std::move(changed));
  for (const fs::path& dir : changed) out.set_again.push_back(dir);
  out.rescans.push_back(Rescan{reason, false, std::move(changed)});
}

void InotifyWatcher::retry_left_out(Output& out) {
  freed_ = false;
  if (left_out_.empty()) return;
  const auto pending = left_out_;
  for (const auto& entry : pending) {
    const auto& [path, owner] = entry;
    if (!left_out_.contains(entry)) continue;  // taken in by an earlier one
    left_out_.erase(entry);
    auto root = root_of_.find(owner);
    if (root == root_of_.end()) continue;
    if (root->second.lost) {
      if (path == top_folder(root->second)) re_root(owner, out);
      if (left_out_.contains(entry)) return;  // still at the limit
      continue;
    }
    add_entry(path, owner, out, false);
    if (left_out_.contains(entry)) return;  // still at the limit
    out.set_again.push_back(path);
    out.rescans.push_back(Rescan{Rescan::Reason::WatchSetAgain, false, {path}});
  }
}

void InotifyWatcher::check_mounts(Output& out) {
  // Which mount changed cannot be told for sure from the table (mount ids and
  // device numbers are handed out again at once), so every watched folder is
  // checked against the folder now at its path: a mount at or above a watched
  // folder, or below a recursively watched one, changes what a path leads to.
  // A stat per folder; only the roots where one differs are set again.
  std::set<WatchId> changed;
  std::map<fs::path, std::optional<Identity>> found;
  for (const auto& [wd, watch] : watches_) {
    const Identity here{watch.device, watch.inode};
    for (const Interest& i : watch.interests) {
      if (i.role == Role::Await || i.role == Role::AwaitLink) continue;
      auto [at, fresh] = found.try_emplace(i.dir);
      if (fresh) at->second = identity_of(i.dir);
      if (at->second != here) changed.insert(i.owner);
    }
  }
  for (const auto& [id, root] : root_of_)
    if (root.lost) changed.insert(id);
  for (WatchId owner : changed)
    if (root_of_.contains(owner)) resync(owner, out, true, Rescan::Reason::MountsChanged);
}

}  // namespace quorvel::monitor
