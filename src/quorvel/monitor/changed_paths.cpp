/*
 * Reduces a watcher batch to a sorted set of distinct paths, and formats paths or errors as
 * bracketed quoted lists through quoted_list.
 */
#include "quorvel/monitor/changed_paths.h"

#include "quorvel/monitor/quoted_list.h"

namespace quorvel::monitor {

std::set<std::filesystem::path> summarized_paths(const std::vector<WatchEvent>& events) {
  std::set<std::filesystem::path> paths;
  for (const WatchEvent& event : events) {
    // Skipping is decided per event, so a path also named by an event of another kind in the batch
    // is still included.
    if (event.kind == EventKind::Access || event.kind == EventKind::Remove) continue;
    paths.insert(event.paths.begin(), event.paths.end());
  }
  return paths;
}

std::string format_path_set(const std::set<std::filesystem::path>& paths) {
  return quoted_list(paths, '{', '}', [](const std::filesystem::path& p) { return p.native(); });
}

std::string format_errors(const std::vector<WatchError>& errors) {
  return quoted_list(errors, '[', ']', [](const WatchError& e) { return e.to_string(); });
}

}  // namespace quorvel::monitor
