/*
 * Gives each watch() root its inotify interests in a WatchTable: establish chooses between a file,
 * a folder tree and a single folder, add_tree walks a tree depth-first with a stack of its own,
 * add_entry handles one entry that appears later, and add_link and await_link follow symbolic
 * links whose targets exist or are missing. Each walk carries a Chain of the device and inode
 * identities above the current folder, so a linked folder already on that chain is skipped as a
 * cycle. At the limit of watches a failure is returned or the folder is recorded with leave_out,
 * as AtLimit says; other failures below the top folder are skipped.
 */
#include "quorvel/monitor/link_following.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvel::monitor {

namespace fs = std::filesystem;

namespace {

using Interest = WatchTable::Interest;
using Role = WatchTable::Role;
using Identity = WatchTable::Identity;
using Chain = WatchTable::Chain;

// Where the link leads, as a path; nothing when it is no link.
std::optional<fs::path> link_target(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  // read_symlink fails on anything that is not a link, which gives nothing.
  if (ec) return std::nullopt;
  // A relative target is read from the link's own folder: a link /w/l leading to ../t gives
  // /w/../t, normalised to /t.
  if (target.is_relative()) target = link.parent_path() / target;
  return target.lexically_normal();
}

}  // namespace

// Climbs from the path until a folder exists: for /a/b/c where only /a exists, missing goes /a/b/c
// then /a/b, above ends at /a, giving {/a, /a/b}.
std::optional<AwaitPlace> await_place(const fs::path& path) {
  fs::path missing = path;
  fs::path above = missing.parent_path();
  // above equals missing at the root, whose parent is itself; an empty above means a relative path
  // with nothing above it.
  while (!above.empty() && above != missing && !is_dir(above)) {
    missing = above;
    above = above.parent_path();
  }
  if (above.empty() || above == missing) return std::nullopt;
  return AwaitPlace{std::move(above), std::move(missing)};
}

std::expected<void, WatchError> establish(WatchTable& table, WatchId owner, AtLimit at_limit) {
  WatchTable::Root& root = table.root(owner);
  if (root.file) {
    // A file root is an interest on its top folder filtered by its file name, so a file replaced
    // by a rename is still seen.
    auto added = table.add_interest(Interest{top_folder(root), root.path.filename().native(), owner}, true);
    if (!added) return std::unexpected(std::move(added.error()));
    // Kept on the root so later passes know which watch serves the file.
    root.top_wd = *added;
    // A linked file changes where its target lies.
    if (is_link(root.path) && !add_link(table, root.path, owner)) await_link(table, root.path, owner, nullptr);
    return {};
  }
  // A recursive root starts with an empty chain and reports nothing as created, since what it
  // holds was there before watch().
  if (root.mode == RecursiveMode::Recursive) return add_tree(table, root.path, owner, {}, true, at_limit, nullptr);
  auto added = table.add_interest(Interest{root.path, {}, owner}, true);
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

std::expected<void, WatchError> add_tree(WatchTable& table, const fs::path& dir, WatchId owner, Chain chain,
                                         bool follow, AtLimit at_limit, PassOutput* created) {
  // Any failure on the top folder is returned, whatever at_limit says.
  auto top = table.add_interest(Interest{dir, {}, owner}, follow);
  if (!top) return std::unexpected(std::move(top.error()));
  // The top folder's identity starts the chain that each branch copies.
  chain.push_back(table.identity(*top));

  struct Pending {
    fs::path dir;
    Chain chain;
  };
  // Taken from the back, so the walk goes depth-first.
  std::vector<Pending> pending{{dir, std::move(chain)}};
  while (!pending.empty()) {
    Pending current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current.dir, fs::directory_options::skip_permission_denied, ec);
    // An iteration error ends this folder without failing the walk, which is how a vanished or
    // unreadable folder is skipped.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& child = it->path();
      // Every entry is reported as created when created is given, files as well as folders.
      if (created) emit(created->items, EventKind::Create, ModifyKind::None, {child});
      std::error_code status_ec;
      const fs::file_type type = it->symlink_status(status_ec).type();
      const bool link = type == fs::file_type::symlink;
      if (link) {
        struct stat target {};
        // stat follows the link; a failure means its target is missing, so it is waited for.
        if (::stat(child.c_str(), &target) != 0) {
          await_link(table, child, owner, nullptr);  // leads nowhere yet
          continue;
        }
        // A linked file is followed through its target's folder; only a limit error fails the walk
        // or leaves the link out, other errors skip it.
        if (S_ISREG(target.st_mode)) {
          if (auto linked = add_link(table, child, owner); !linked && is_limit(linked.error())) {
            if (at_limit == AtLimit::Fail) return linked;
            table.leave_out(child, owner);
          }
          continue;
        }
        // Links to anything but a regular file or a folder are not followed.
        if (!S_ISDIR(target.st_mode)) continue;
        const Identity identity{target.st_dev, target.st_ino};
        // Only the folders above on this branch are compared, so a folder linked from two separate
        // branches is not taken for a cycle.
        if (std::find(current.chain.begin(), current.chain.end(), identity) != current.chain.end()) continue;  // a cycle
        table.follow(child, owner);
      } else if (type != fs::file_type::directory) {
        continue;
      }
      // The follow flag is set only for a linked folder; a plain subfolder passes false.
      auto added = table.add_interest(Interest{child, {}, owner}, link);
      if (!added) {
        if (is_limit(added.error())) {
          if (at_limit == AtLimit::Fail) return std::unexpected(std::move(added.error()));
          table.leave_out(child, owner);
        }
        continue;
      }
      // Each child gets its own copy of the chain, with its own identity added.
      Chain next = current.chain;
      next.push_back(table.identity(*added));
      pending.push_back({child, std::move(next)});
    }
  }
  return {};
}

void add_entry(WatchTable& table, const fs::path& path, WatchId owner, PassOutput& out, bool report_created) {
  struct stat entry {};
  // lstat classifies the link itself; an entry that is already gone is ignored.
  if (::lstat(path.c_str(), &entry) != 0) return;
  // A default expected holds a value, so a plain file, or a link to neither a file nor a folder,
  // reaches the last check without anything left out.
  std::expected<void, WatchError> added;
  if (S_ISLNK(entry.st_mode)) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
      await_link(table, path, owner, &out);
      return;
    }
    if (S_ISREG(target.st_mode)) {
      added = add_link(table, path, owner);
    } else if (S_ISDIR(target.st_mode)) {
      // The chain is rebuilt from the folders already watched above, since the entry was not
      // reached by a walk.
      Chain chain = table.chain_to(path.parent_path(), owner);
      const Identity identity{target.st_dev, target.st_ino};
      if (std::find(chain.begin(), chain.end(), identity) != chain.end()) return;  // a cycle
      table.follow(path, owner);
      added = add_tree(table, path, owner, std::move(chain), true, AtLimit::LeaveOut, report_created ? &out : nullptr);
    }
  } else if (S_ISDIR(entry.st_mode)) {
    added = add_tree(table, path, owner, table.chain_to(path.parent_path(), owner), false, AtLimit::LeaveOut,
                     report_created ? &out : nullptr);
  }
  // Only a limit error leaves the entry out to be tried again; other failures are dropped.
  if (!added && is_limit(added.error())) table.leave_out(path, owner);
}

std::expected<void, WatchError> add_link(WatchTable& table, const fs::path& link, WatchId owner) {
  std::error_code ec;
  // canonical resolves every link on the way, so a chain of links ends on the final file; a
  // missing target becomes an errno error naming the link.
  const fs::path target = fs::canonical(link, ec);
  if (ec) return std::unexpected(WatchError::from_errno(ec.value(), link));
  table.follow(link, owner);
  // The interest keeps the link's path with Role::Link, so changes of the target are reported
  // under the link.
  auto added =
      table.add_interest(Interest{target.parent_path(), target.filename().native(), owner, Role::Link, link}, true);
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

void await_link(WatchTable& table, const fs::path& link, WatchId owner, PassOutput* out) {
  // Marked as followed, so that the link's own removal takes the wait along.
  table.follow(link, owner);
  // Tried at most kReRootAttempts times while the target keeps appearing and going during setup.
  for (int attempt = 0; attempt < kReRootAttempts; ++attempt) {
    struct stat target {};
    if (::stat(link.c_str(), &target) == 0) {
      // The target is back: followed as when it was first met, and what it
      // holds now is looked at again under the link's path.
      if (!out) return;
      // The link is classified again now that its target exists, without reporting its contents as
      // created; watch_set_again then marks the link's path as set again.
      add_entry(table, link, owner, *out, false);
      out->watch_set_again(link, link);
      return;
    }
    const std::optional<fs::path> leads_to = link_target(link);
    // The link itself is gone, so nothing is waited for.
    if (!leads_to) return;  // no link any more
    // The nearest folder above the target that exists waits for the next
    // name down.
    const std::optional<AwaitPlace> place = await_place(*leads_to);
    if (!place) return;  // nothing above exists; check() tries again
    const Interest wait{place->above, place->missing.filename().native(), owner, Role::AwaitLink, link};
    // When the wait cannot be added, the link stays followed but unwatched.
    if (!table.add_interest(wait, true)) return;
    // While the missing name is still absent, the wait stays in place.
    if (!fs::exists(fs::symlink_status(place->missing))) return;  // waiting
    // It appeared while the wait was set up: look again.
    table.remove_interests_if([&](const Interest& x) { return x == wait; });
  }
}

}  // namespace quorvel::monitor
