// The versions of media files that a catch-up asked to render a moment ago.
//
// A folder made again is rescanned as soon as its watch is set, and the files
// written into it are reported by the monitor once they have been quiet: both
// ask for the same change. The catch-up's request is recorded with the file's
// stamps; a report of the monitor that finds the file at that very version
// within the window is a repeat, and is not rendered again. Any other change
// (other stamps, a later time, a request that is no monitor's) is not.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <utility>

#include "quorvel/db/file_stamps.h"

namespace quorvel::workspace {

// How long a catch-up's request stands against the monitor's report of the
// same version, at the least (four quiet times when that is longer).
inline constexpr std::chrono::milliseconds kRecentChangeWindow{10'000};

class RecentChanges {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A change to handle: true when it is the monitor's report (`from_monitor`)
  // of a version a catch-up asked for within `window` before `now`. A change
  // that is no monitor's is recorded.
  bool repeats(const std::filesystem::path& path, const db::FileStamps& stamps, bool from_monitor, TimePoint now,
               std::chrono::milliseconds window);

  std::size_t size() const { return by_path_.size(); }

 private:
  struct Entry {
    db::FileStamps stamps;
    TimePoint at;
  };
  std::map<std::filesystem::path, Entry> by_path_;
  std::deque<std::pair<TimePoint, std::filesystem::path>> order_;  // oldest first, for forgetting
};

}  // namespace quorvel::workspace
