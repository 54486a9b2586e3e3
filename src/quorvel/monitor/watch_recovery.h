// How an InotifyWatcher's watches follow their folders, so that nothing is
// reported under a path that no longer names the file that changed, and no
// folder stays unwatched for good. Each loss of a watch is closed here:
//
// - Deleted, unmounted, moved away (watch_gone(), folder_moved()): the folder
//   a watch() is about (the folder itself, or a file's folder) that is
//   deleted or unmounted (IN_IGNORED), or moved away (IN_MOVE_SELF), loses
//   its watches at once. Is there a folder at its path, it is watched afresh;
//   otherwise the nearest folder above it that exists is watched meanwhile,
//   for the missing name to appear, and so on down the path (re_root()).
//   A subfolder that moves is dropped from its old path and watched at its
//   new one; one that goes while a folder is still found at its path (it was
//   unmounted, or replaced at once) is watched afresh.
// - Mounts (check_mounts()): /proc/self/mountinfo is polled; whenever the
//   mount table changes, every watched folder is checked (stat) against the
//   folder now at its path, and the watches whose folder differs are set
//   again by path (resync()), so that a file system mounted or unmounted at
//   or above a watched folder, or below a recursively watched one, is watched
//   at its path.
// - Overflow (resync_all()): an overflow of the kernel's queue
//   (IN_Q_OVERFLOW) is reported as an error that names the limit, and every
//   watch is set again by path, so that folders made meanwhile are watched.
// - The limit of watches (retry_left_out()): folders that cannot be watched
//   because the limit of watches is reached (when a folder is watched, or
//   found below a recursive watch later) are left out and tried again
//   whenever a watch is freed and at each check(); one WARN says how many are
//   left out.
// Every watch set again is logged at DEBUG ("Watch set again."), and each of
// these losses hands a Rescan with the folders concerned to the rescan sink:
// the changes made there meanwhile were not reported.
//
// The folders left out are kept in the WatchTable, as its other rows are
// dropped with them; their retry is here, as it re-roots and reports the way
// the other recoveries do. Everything here is called with the watcher's mutex
// held.
#pragma once

#include <set>

#include "quorvel/monitor/pass_output.h"
#include "quorvel/monitor/watch_event.h"
#include "quorvel/monitor/watch_table.h"

namespace quorvel::monitor {

// The folder of this watch was deleted or its file system unmounted.
void watch_gone(WatchTable& table, WatchTable::Watch gone, PassOutput& out);
// The folder of this watch was moved.
void folder_moved(WatchTable& table, int wd, PassOutput& out);

// The folders of these roots are gone: their watches go, and each is
// watched again at its path, or waited for from above.
void roots_lost(WatchTable& table, const std::set<WatchId>& owners, PassOutput& out);
void re_root(WatchTable& table, WatchId owner, PassOutput& out, bool clear = true);
// Drops the waits from above of these roots.
void clear_awaits(WatchTable& table, const std::set<WatchId>& owners);

// Sets every watch of the root again by path; with `report`, what changed
// is logged and handed out as a Rescan of the given reason.
void resync(WatchTable& table, WatchId owner, PassOutput& out, bool report, Rescan::Reason reason);
void resync_all(WatchTable& table, PassOutput& out, bool report, Rescan::Reason reason);

// Tries the folders left out at the limit of watches again, until one still
// does not fit.
void retry_left_out(WatchTable& table, PassOutput& out);

// The mount table changed: every watched folder is checked against the
// folder now at its path.
void check_mounts(WatchTable& table, PassOutput& out);

}  // namespace quorvel::monitor
