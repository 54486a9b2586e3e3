// What one pass of an InotifyWatcher (or one call of it) gives out once its
// lock is let go: the events and errors for its sink, the rescans for its
// rescan sink, the watches set again (logged at DEBUG) and how many folders
// are left out at the limit of watches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <utility>
#include <vector>

#include "helper-common/path_components.h"
#include "quorvel/monitor/watch_event.h"

namespace quorvel::monitor {

struct PassOutput {
  std::vector<std::expected<WatchEvent, WatchError>> items;
  std::vector<Rescan> rescans;
  std::vector<std::filesystem::path> set_again;  // logged at DEBUG
  std::size_t left_out = 0;                       // folders left out afterwards

  // A watch of `folder` was set again: logged, and its folder rescanned.
  void watch_set_again(const std::filesystem::path& logged, const std::filesystem::path& folder) {
    set_again.push_back(logged);
    rescans.push_back(Rescan{Rescan::Reason::WatchSetAgain, false, {folder}});
  }
};

// Adds an event about `paths`, unless it is about nothing watched.
inline void emit(std::vector<std::expected<WatchEvent, WatchError>>& out, EventKind kind, ModifyKind modify,
                 std::vector<std::filesystem::path> paths) {
  if (!paths.empty()) out.push_back(WatchEvent{kind, modify, std::move(paths)});
}

inline void push_unique(std::vector<std::filesystem::path>& paths, std::filesystem::path path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
}

// The folders without those that lie in another of them.
inline std::vector<std::filesystem::path> outermost(std::vector<std::filesystem::path> folders) {
  std::sort(folders.begin(), folders.end());
  std::vector<std::filesystem::path> kept;
  for (std::filesystem::path& folder : folders)
    if (kept.empty() || !helper_common::path_under(folder, kept.back())) kept.push_back(std::move(folder));
  return kept;
}

}  // namespace quorvel::monitor
