// The catch-up of a workspace with the files on disk: what it is asked for,
// and the comparison at its heart.
//
// Each generation records the stamps of the media file it was handed (device,
// inode, size, modification and status-change times, and a fingerprint of its
// content; db/file_stamps.h). A
// catch-up reads every asset of its scope with the stamps of its snapshots
// (a read that touches nothing), stats each asset's file on the blocking pool
// and compares:
//
//   stamps recorded, file the same               unchanged: left alone
//   stamps recorded, status alone changed,       unchanged: the stamps are recorded
//     content fingerprint the same               anew, nothing is rendered
//   stamps recorded, file changed, gone or back  changed: handled as a PathChanged
//                                                (a file that is gone is passed over,
//                                                as PathChanged would)
//   no stamps, snapshot Finished or Failed       unknown (rendered or tried by a build
//                                                that kept none): the file's stamps are
//                                                recorded now, nothing is rendered
//   snapshot Scheduled                           its generation is pending: left to it
//
// Every generation records the stamps of the file it was handed, also when it
// fails, so a failed snapshot is tried again only when its file changes.
//
// A changed file whose status changed less than the monitor's quiet time ago
// is still being written: it alone is looked at again once that time has
// passed, so that a copy in progress is rendered once, when it is done.
//
// It runs when the workspace starts (in the background: the reply to Start
// does not wait for it), for the folders concerned whenever the monitor may
// have missed changes (its queue overflowed, a watch was set again, mounts
// changed), and every check_interval as the safety net, which also covers
// folders that could not be watched. One check runs at a time; a catch-up
// asked for meanwhile waits, merged with any other that waits.
//
// Log events (target quorvel::workspace::workspace): INFO "Caught up with the
// files on disk." with `reason`, `assets_checked`, `assets_rescheduled`,
// `elapsed_ms` and `path` (the workspace root); a periodic check that found
// nothing to render, and every second look at files still being written,
// log the same line at DEBUG.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/db/file_stamps.h"
#include "quorvel/model/snapshot_id.h"
#include "quorvel/model/uuid.h"
#include "quorvel/monitor/messages.h"

namespace quorvel::workspace {

// The safety net's period: every few minutes, stat only.
inline constexpr std::chrono::milliseconds kCheckInterval = std::chrono::minutes(5);

// What a catch-up looks at, and why.
struct CatchUp {
  CatchUp() = default;
  CatchUp(std::string reason_, bool everything_, std::vector<std::filesystem::path> folders_ = {})
      : reason(std::move(reason_)), everything(everything_), folders(std::move(folders_)) {}
  std::string reason;  // "start", "periodic check", "queue overflow", ...
  bool everything = false;
  std::vector<std::filesystem::path> folders;  // otherwise the assets in these (or these files)
  // When not empty: only these assets are read (files still being written,
  // looked at again; `folders` holds their files).
  std::vector<model::Uuid> assets;

  // Takes in what `other` looks at too.
  void merge(CatchUp other);
};

// Folders the monitor may have missed changes in.
using RescanFolders = monitor::RescanFolders;

// The periodic check: the monitor checks its watches and every file is caught up with.
struct CheckFiles {};

// A file that differs from what its snapshots were rendered from.
struct ChangedFile {
  model::Uuid asset;
  std::filesystem::path url;
  db::FileStamps stamps;  // as found
};

// What the comparison of a catch-up found.
struct DiskComparison {
  std::size_t checked = 0;                  // assets whose file was looked at
  std::vector<ChangedFile> changed;         // to render again
  std::vector<ChangedFile> unsettled;       // changed, but still being written
  std::vector<std::pair<model::SnapshotId, db::FileStamps>> adopt;  // to record as they are
};

// The outcome of a catch-up's check, handed back by its background task.
struct FilesChecked {
  FilesChecked() = default;
  explicit FilesChecked(CatchUp scope_) : scope(std::move(scope_)) {}
  CatchUp scope;
  DiskComparison found;
  std::optional<std::string> error;  // why the check could not be made
  std::chrono::steady_clock::time_point started;
};

// True when the file at `url` is one the catch-up looks at.
bool in_scope(const std::filesystem::path& url, const CatchUp& scope);

// Whether the asset's file differs from what its snapshots were rendered
// from (the table above), and which of its snapshots get the stamps `now`
// recorded as they are.
struct Assessment {
  bool changed = false;
  std::vector<model::SnapshotId> adopt;
};
Assessment assess(const db::AssetFile& asset, const db::FileStamps& now);

// Stats the file of each asset and compares. A change whose status-change
// time lies less than `settle` before `now` counts as unsettled.
DiskComparison compare_with_disk(const std::vector<db::AssetFile>& assets, std::chrono::nanoseconds settle,
                                 std::chrono::system_clock::time_point now);

}  // namespace quorvel::workspace
