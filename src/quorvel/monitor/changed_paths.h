// From a batch of watcher events to the paths that the workspace is told
// about, and how those paths and errors are shown in the log.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "quorvel/monitor/watch_event.h"

namespace quorvel::monitor {

// The distinct paths of all events of the batch, leaving out access and
// removal events (a removed file has nothing left to render).
std::set<std::filesystem::path> summarized_paths(const std::vector<WatchEvent>& events);

// The path in the form handed to the workspace. Paths here are already in
// their plain POSIX form (there is no verbatim prefix to drop), so it is the
// path unchanged.
std::filesystem::path simplified_path(const std::filesystem::path& path);

// {"a", "b"}: the set as a log field.
std::string format_path_set(const std::set<std::filesystem::path>& paths);
// ["text", "text"]: the errors' texts as a log field.
std::string format_errors(const std::vector<WatchError>& errors);

}  // namespace quorvel::monitor
