#include "quorvel/monitor/watch_recovery.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "quorvel/monitor/link_following.h"

namespace quorvel::monitor {

namespace fs = std::filesystem;

namespace {

using Interest = WatchTable::Interest;
using Role = WatchTable::Role;
using Identity = WatchTable::Identity;

// A file's root whose folder is watched where its path leads (resync's short
// way for the many single files).
bool in_place(const WatchTable& table, const WatchTable::Root& root, WatchId owner) {
  // A file's folder whose watch is on the folder now at its path: all there
  // is to check for a file that is no link (a link's target is looked up by
  // the full check).
  if (!root.file || is_link(root.path)) return false;
  const WatchTable::Watch* watch = table.find(root.top_wd);
  if (!watch) return false;
  const Interest top{top_folder(root), root.path.filename().native(), owner};
  const auto& interests = watch->interests;
  return identity_of(top.dir) == Identity{watch->device, watch->inode} &&
         std::find(interests.begin(), interests.end(), top) != interests.end();
}

}  // namespace

void watch_gone(WatchTable& table, WatchTable::Watch gone, PassOutput& out) {
  std::set<WatchId> lost;
  std::set<WatchId> waiting;
  std::vector<std::pair<fs::path, WatchId>> below;
  std::vector<Interest> links;
  for (const Interest& i : gone.interests) {
    if (!table.has_root(i.owner)) continue;
    switch (i.role) {
      case Role::Await: waiting.insert(i.owner); break;
      // The target's folder went, or the folder above it that was waited
      // on: the link is waited for from the nearest folder above.
      case Role::Link:
      case Role::AwaitLink: links.push_back(i); break;
      case Role::Folder:
        if (table.is_top(i))
          lost.insert(i.owner);
        else if (table.is_recursive(i.owner))
          below.emplace_back(i.dir, i.owner);
        break;
    }
  }
  roots_lost(table, lost, out);
  std::erase_if(waiting, [&](WatchId owner) { return lost.contains(owner) || !table.root(owner).lost; });
  clear_awaits(table, waiting);
  for (WatchId owner : waiting) re_root(table, owner, out, false);
  for (const Interest& link : links) {
    if (lost.contains(link.owner) || table.root(link.owner).lost) continue;
    await_link(table, link.report_as, link.owner, &out);
  }
  for (const auto& [dir, owner] : below) {
    if (lost.contains(owner) || table.root(owner).lost) continue;
    if (!is_dir(dir)) {
      // A linked folder whose target went: waited for where the link leads.
      if (table.is_followed(dir, owner) && is_link(dir)) {
        table.forget_below(dir, owner);
        await_link(table, dir, owner, &out);
      }
      continue;
    }
    // A folder is still found at the path (the gone one was unmounted, or
    // replaced at once): watch it, unless its creation was seen already.
    if (table.holds(Interest{dir, {}, owner})) continue;
    table.forget_below(dir, owner);
    add_entry(table, dir, owner, out, false);
    out.watch_set_again(dir, dir);
  }
}

void folder_moved(WatchTable& table, int wd, PassOutput& out) {
  // Its interests whose path still names it (it came back, or only a name
  // above it changed) stay; the others would report under a path that names
  // something else now.
  const Identity here = table.identity(wd);
  const std::vector<Interest> interests = table.find(wd)->interests;
  std::set<WatchId> lost;
  std::set<WatchId> waiting;
  std::vector<std::pair<fs::path, WatchId>> stale;
  std::vector<Interest> links;
  for (const Interest& i : interests) {
    if (!table.has_root(i.owner)) continue;
    switch (i.role) {
      case Role::Await: waiting.insert(i.owner); break;
      case Role::Link:
      case Role::AwaitLink: links.push_back(i); break;
      case Role::Folder: {
        if (identity_of(i.dir) == here) break;
        if (table.is_top(i))
          lost.insert(i.owner);
        else
          stale.emplace_back(i.dir, i.owner);
        break;
      }
    }
  }
  roots_lost(table, lost, out);
  for (const auto& [dir, owner] : stale) {
    if (lost.contains(owner) || !table.has_root(owner) || table.root(owner).lost) continue;
    const bool link = table.is_followed(dir, owner) && is_link(dir);
    table.forget_below(dir, owner);
    if (is_dir(dir))
      add_entry(table, dir, owner, out, false);
    else if (link)
      await_link(table, dir, owner, &out);
    out.watch_set_again(dir, dir);
  }
  for (const Interest& link : links) {
    if (lost.contains(link.owner)) continue;
    table.remove_interests_if([&](const Interest& x) { return x == link; });
    if (link.role == Role::AwaitLink || !add_link(table, link.report_as, link.owner))
      await_link(table, link.report_as, link.owner, &out);
  }
  std::erase_if(waiting, [&](WatchId owner) {
    return lost.contains(owner) || !table.has_root(owner) || !table.root(owner).lost;
  });
  clear_awaits(table, waiting);
  for (WatchId owner : waiting) re_root(table, owner, out, false);
}

void roots_lost(WatchTable& table, const std::set<WatchId>& owners, PassOutput& out) {
  if (owners.empty()) return;
  // One pass for all: a folder that held the files of many watches takes
  // them all at once.
  table.forget(owners);
  for (WatchId owner : owners) {
    table.root(owner).lost = true;
    re_root(table, owner, out, false);
  }
}

void clear_awaits(WatchTable& table, const std::set<WatchId>& owners) {
  if (owners.empty()) return;
  table.remove_interests_if([&](const Interest& i) { return i.role == Role::Await && owners.contains(i.owner); });
}

void re_root(WatchTable& table, WatchId owner, PassOutput& out, bool clear) {
  WatchTable::Root& root = table.root(owner);
  if (clear) clear_awaits(table, {owner});
  const fs::path top = top_folder(root);
  for (int attempt = 0; attempt < kReRootAttempts; ++attempt) {
    if (is_dir(top)) {
      auto established = establish(table, owner, AtLimit::LeaveOut);
      if (established) {
        root.lost = false;
        table.take_in({top, owner});
        out.watch_set_again(root.path, top);
        return;
      }
      table.remove_interests_if([&](const Interest& i) { return i.owner == owner; });
      if (is_limit(established.error())) {
        table.leave_out(top, owner);  // tried again with the others
        return;
      }
      // Gone again meanwhile: wait for it from above.
    }
    // The nearest folder above that exists waits for the next name down.
    const std::optional<AwaitPlace> place = await_place(top);
    if (!place) return;  // nothing above exists; check() tries again
    if (!table.add_interest(Interest{place->above, place->missing.filename().native(), owner, Role::Await}, true))
      return;
    if (!fs::exists(fs::symlink_status(place->missing))) return;  // waiting
    // It appeared while the wait was set up: look again.
    clear_awaits(table, {owner});
  }
}

void resync_all(WatchTable& table, PassOutput& out, bool report, Rescan::Reason reason) {
  std::vector<WatchId> owners;
  for (const auto& [id, root] : table.roots()) owners.push_back(id);
  for (WatchId owner : owners)
    if (table.has_root(owner)) resync(table, owner, out, report, reason);
}

void resync(WatchTable& table, WatchId owner, PassOutput& out, bool report, Rescan::Reason reason) {
  const WatchTable::Root& root = table.root(owner);
  if (root.lost) {
    re_root(table, owner, out);
    return;
  }
  if (in_place(table, root, owner)) return;
  WatchTable::Touched before;
  for (const auto& [wd, watch] : table.watches())
    for (const Interest& i : watch.interests)
      if (i.owner == owner && i.role != Role::Await) before.emplace_back(wd, i);

  WatchTable::Touched touched;
  table.record_touched(&touched);
  auto established = establish(table, owner, AtLimit::LeaveOut);
  table.record_touched(nullptr);
  if (!established) {
    roots_lost(table, {owner}, out);
    return;
  }
  auto contains = [](const WatchTable::Touched& list, const std::pair<int, Interest>& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
  };
  // What was watched and is not where the path leads now goes.
  std::vector<fs::path> changed;
  for (const auto& entry : before) {
    if (contains(touched, entry)) continue;
    table.remove_interest(entry.first, entry.second);
    push_unique(changed, entry.second.reported_path());
  }
  for (const auto& entry : touched)
    if (!contains(before, entry))
      push_unique(changed, entry.second.reported_path());
  if (!report || changed.empty()) return;
  changed = outermost(std::move(changed));
  for (const fs::path& dir : changed) out.set_again.push_back(dir);
  out.rescans.push_back(Rescan{reason, false, std::move(changed)});
}

void retry_left_out(WatchTable& table, PassOutput& out) {
  table.clear_freed();
  if (table.left_out().empty()) return;
  const auto pending = table.left_out();
  for (const auto& entry : pending) {
    const auto& [path, owner] = entry;
    if (!table.take_in(entry)) continue;  // taken in by an earlier one
    if (!table.has_root(owner)) continue;
    if (table.root(owner).lost) {
      if (path == top_folder(table.root(owner))) re_root(table, owner, out);
      if (table.is_left_out(entry)) return;  // still at the limit
      continue;
    }
    add_entry(table, path, owner, out, false);
    if (table.is_left_out(entry)) return;  // still at the limit
    out.watch_set_again(path, path);
  }
}

void check_mounts(WatchTable& table, PassOutput& out) {
  // Which mount changed cannot be told for sure from the table (mount ids and
  // device numbers are handed out again at once), so every watched folder is
  // checked against the folder now at its path: a mount at or above a watched
  // folder, or below a recursively watched one, changes what a path leads to.
  // A stat per folder; only the roots where one differs are set again.
  std::set<WatchId> changed;
  std::map<fs::path, std::optional<Identity>> found;
  for (const auto& [wd, watch] : table.watches()) {
    const Identity here{watch.device, watch.inode};
    for (const Interest& i : watch.interests) {
      if (i.role == Role::Await || i.role == Role::AwaitLink) continue;
      auto [at, fresh] = found.try_emplace(i.dir);
      if (fresh) at->second = identity_of(i.dir);
      if (at->second != here) changed.insert(i.owner);
    }
  }
  for (const auto& [id, root] : table.roots())
    if (root.lost) changed.insert(id);
  for (WatchId owner : changed)
    if (table.has_root(owner)) resync(table, owner, out, true, Rescan::Reason::MountsChanged);
}

}  // namespace quorvel::monitor
