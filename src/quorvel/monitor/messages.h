// The messages of the folder monitor.
//
// WatchRequest  workspace -> MonitorActor, posted: watch or stop watching
//               single files (media outside the show folder).
// PathChanged   MonitorActor -> workspace, posted: one changed path.
// WatcherEvents debouncing timer thread -> MonitorActor, posted: one batch.
// GetWatched    a request for the set of single files now asked for.
// RescanFolders MonitorActor's watcher -> workspace, posted: folders whose
//               changes may have gone unreported.
// CheckWatches  workspace -> MonitorActor, posted: check every watch against
//               the folders now at their paths (the periodic safety net).
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>

#include "quorvel/monitor/watch_event.h"

namespace quorvel::monitor {

struct WatchRequest {
  enum class Kind : std::uint8_t { Watch = 0, Unwatch = 1 };

  Kind kind = Kind::Watch;
  std::set<std::filesystem::path> paths;

  static WatchRequest watch(std::set<std::filesystem::path> paths) {
    return WatchRequest{Kind::Watch, std::move(paths)};
  }
  static WatchRequest unwatch(std::set<std::filesystem::path> paths) {
    return WatchRequest{Kind::Unwatch, std::move(paths)};
  }
};

struct PathChanged {
  std::filesystem::path path;
  // Reported by the monitor (a PathChanged the workspace posts itself, from a
  // catch-up, leaves it false).
  bool from_monitor = false;
};

struct WatcherEvents {
  WatchBatch batch;
};

struct GetWatched {
  using Reply = std::set<std::filesystem::path>;
};

struct RescanFolders {
  Rescan rescan;
};

struct CheckWatches {};

}  // namespace quorvel::monitor
