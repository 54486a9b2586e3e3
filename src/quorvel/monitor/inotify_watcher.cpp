#include "quorvel/monitor/inotify_watcher.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include "helper-common/canonical_path.h"
#include "quorvel/monitor/link_following.h"
#include "quorvel/monitor/watch_recovery.h"
#include "zqlog/log.h"

namespace quorvel::monitor {

namespace fs = std::filesystem;

namespace {

using Interest = WatchTable::Interest;
using Role = WatchTable::Role;

constexpr const char* kWatcherLog = "quorvel::monitor::watcher";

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

}  // namespace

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
    : hub_(std::move(hub)),
      sink_(std::move(sink)),
      rescan_sink_(std::move(rescans)),
      options_(options),
      table_(*hub_, this, options.max_watches) {}

InotifyWatcher::~InotifyWatcher() { hub_->detach(this); }

void InotifyWatcher::wake() { hub_->wake(this); }

std::expected<void, WatchError> InotifyWatcher::watch(const fs::path& path, RecursiveMode mode) {
  // The system would watch whatever the text before a NUL byte names.
  if (helper_common::holds_nul_byte(path))
    return std::unexpected(WatchError{WatchErrorKind::Io, std::string(helper_common::kNulByteMessage), {path}});
  std::lock_guard lock(mutex_);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(WatchError::from_errno(errno, path));

  const bool file = !S_ISDIR(st.st_mode);
  const WatchId id = table_.add_root(WatchTable::Root{path, mode, file, false});
  // A folder opens at the limit of watches too: what does not fit is left
  // out (the folder itself too, if need be) as when the limit is met later.
  auto added = establish(table_, id, file ? AtLimit::Fail : AtLimit::LeaveOut);
  if (!added && !file && is_limit(added.error())) {
    table_.forget_watches({id});
    table_.root(id).lost = true;
    table_.leave_out(path, id);
    added = {};
  }
  if (!added) {
    table_.forget({id});
    table_.erase_root(id);
    if (file) added.error().paths = {path};
    return added;
  }
  table_.keep_root(id);
  if (!table_.left_out().empty()) wake();  // the reader's pass says how many are left out
  return {};
}

std::expected<void, WatchError> InotifyWatcher::unwatch(const fs::path& path) {
  std::lock_guard lock(mutex_);
  const std::optional<WatchId> id = table_.take_latest_root(path);
  if (!id) return std::unexpected(WatchError{WatchErrorKind::WatchNotFound, "Path is not watched", {path}});
  table_.forget({*id});
  // Watches were freed: folders left out at the limit may fit now.
  if (!table_.left_out().empty()) wake();
  return {};
}

void InotifyWatcher::check() {
  check_requested_ = true;
  wake();
}

std::size_t InotifyWatcher::kernel_watch_count() const {
  std::lock_guard lock(mutex_);
  return table_.watches().size();
}

std::size_t InotifyWatcher::unwatched_folder_count() const {
  std::lock_guard lock(mutex_);
  return table_.left_out().size();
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
  check_mounts(table_, pass_);
}

void InotifyWatcher::finish_pass(bool move_due, bool freed) {
  PassOutput out;
  {
    std::lock_guard lock(mutex_);
    if (move_due) flush_pending_move(pass_);
    if (check_requested_.exchange(false)) {
      resync_all(table_, pass_, true, Rescan::Reason::WatchSetAgain);
      retry_left_out(table_, pass_);
    }
    if (table_.freed() || (freed && !table_.left_out().empty())) retry_left_out(table_, pass_);
    pass_.left_out = table_.left_out().size();
    out = std::move(pass_);
    pass_ = PassOutput{};
  }
  deliver(out);
}

void InotifyWatcher::deliver(PassOutput& out) {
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

void InotifyWatcher::flush_pending_move(PassOutput& out) {
  if (!pending_move_) return;
  emit(out.items, EventKind::Modify, ModifyKind::Name, std::move(pending_move_->from));
  pending_move_.reset();
}

void InotifyWatcher::handle(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name, PassOutput& out) {
  if (mask & IN_Q_OVERFLOW) {
    flush_pending_move(out);
    out.items.push_back(std::unexpected(WatchError::queue_overflow()));
    // Whatever happened meanwhile is unknown: every watch is set again by
    // path (folders made meanwhile are watched), and everything is looked at.
    resync_all(table_, out, false, Rescan::Reason::QueueOverflow);
    retry_left_out(table_, out);
    out.rescans.push_back(Rescan{Rescan::Reason::QueueOverflow, true, {}});
    return;
  }
  if (pending_move_ && !((mask & IN_MOVED_TO) && cookie == pending_move_->cookie)) flush_pending_move(out);

  const WatchTable::Watch* found = table_.find(wd);
  if (!found) return;  // removed by us; its last events are stale
  if (mask & IN_IGNORED) {
    // The folder was deleted or its file system unmounted.
    watch_gone(table_, table_.take(wd), out);
    return;
  }
  if (mask & IN_MOVE_SELF) {
    folder_moved(table_, wd, out);
    return;
  }

  // The interests are copied: what follows may add and remove watches.
  const std::vector<Interest> interests = found->interests;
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
          if (i.name.empty() && table_.is_recursive(i.owner)) entries.push_back({i.dir / name, i.owner});
        }
        break;
    }
  }
  const bool folder = (mask & IN_ISDIR) != 0;
  auto followed = [&](const Entry& e) { return table_.is_followed(e.path, e.owner); };

  if (mask & IN_MOVED_FROM) {
    pending_move_ = PendingMove{cookie, std::move(paths)};
    // The folder (or link) left this place: its watches, and those below it,
    // would go on reporting under paths that no longer exist.
    for (const Entry& e : entries)
      if (folder || followed(e)) table_.forget_below(e.path, e.owner);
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
      if (folder || followed(e)) table_.forget_below(e.path, e.owner);
  }
  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    for (const Entry& e : entries) {
      // A name moved over another drops what the old one was followed to.
      if ((mask & IN_MOVED_TO) && (folder || followed(e))) table_.forget_below(e.path, e.owner);
      if (folder || is_link(e.path)) add_entry(table_, e.path, e.owner, out, true);
    }
  }
  std::set<WatchId> appeared;
  for (WatchId owner : awaited)
    if (table_.has_root(owner) && table_.root(owner).lost) appeared.insert(owner);
  clear_awaits(table_, appeared);
  for (WatchId owner : appeared) re_root(table_, owner, out, false);
  for (const Interest& link : awaited_links) {
    if (!table_.has_root(link.owner)) continue;
    table_.remove_interests_if([&](const Interest& x) { return x == link; });
    await_link(table_, link.report_as, link.owner, &out);
  }
}

}  // namespace quorvel::monitor
