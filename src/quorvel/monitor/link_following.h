// How what a watch() is about gets its inotify watches in a WatchTable: the
// walk down a recursively watched folder, and the following of the symbolic
// links met on the way.
//
// - A file is watched through its parent folder, filtered by its name: an
//   editor that saves by writing a new file and renaming it over the old one
//   is still seen, and a file that is deleted and made again is seen again.
// - A recursive watch adds an inotify watch for the folder and every folder
//   below it; a folder created or moved in later gets its watch too, and is
//   scanned right after the watch is added, so that what was made in it in the
//   meantime is reported as created rather than missed.
// - Symbolic links below a recursively watched folder are followed: a linked
//   folder is watched as if it were there, and a linked file through the
//   folder of its target, filtered by the target's name; either way a change
//   is reported under the path of the link. A link that leads back to a folder
//   on its own way down (a cycle) is not followed.
// - A link whose target is missing is waited for from the nearest folder
//   above the target that exists, and followed once the target is there.
//
// Everything here is called with the watcher's mutex held.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "quorvel/monitor/pass_output.h"
#include "quorvel/monitor/watch_event.h"
#include "quorvel/monitor/watch_table.h"

namespace quorvel::monitor {

// How often a lost folder (or a link's missing target) is looked for again
// from above when it keeps appearing and going while its wait is set up.
inline constexpr int kReRootAttempts = 4;

// How add_tree treats a subfolder at the limit of watches.
enum class AtLimit : bool { Fail, LeaveOut };

// Watches what a root is about: its tree, or its file's folder.
std::expected<void, WatchError> establish(WatchTable& table, WatchId owner, AtLimit at_limit);

// Watches `dir` and, below it, every folder and followed link. The top folder
// is the one asked for (or the one just made): any failure counts. Below it, a
// folder that vanished or cannot be read is skipped; one past the limit of
// watches fails the whole, or is left out to be tried again, as `at_limit`
// says. With `created`, everything found is reported as created there.
std::expected<void, WatchError> add_tree(WatchTable& table, const std::filesystem::path& dir, WatchId owner,
                                         WatchTable::Chain chain, bool follow, AtLimit at_limit,
                                         PassOutput* created);

// A folder or link that appeared below a recursive watch.
void add_entry(WatchTable& table, const std::filesystem::path& path, WatchId owner, PassOutput& out,
               bool report_created);

// Follows a linked file: its target's folder, filtered by the target's name.
std::expected<void, WatchError> add_link(WatchTable& table, const std::filesystem::path& link, WatchId owner);

// A link whose target (a folder, or a file's folder) is missing: waits for
// it from the nearest folder above; one that is there again is followed
// and rescanned (with `out`).
void await_link(WatchTable& table, const std::filesystem::path& link, WatchId owner, PassOutput* out);

// Where a missing path is waited for: the nearest folder above it that
// exists, and the name below that folder on the way to the path.
struct AwaitPlace {
  std::filesystem::path above;
  std::filesystem::path missing;
};
// Nothing when no folder above exists.
std::optional<AwaitPlace> await_place(const std::filesystem::path& path);

}  // namespace quorvel::monitor
