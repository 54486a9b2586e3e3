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

// {"a", "b"}: the set as a log field.
std::string format_path_set(const std::set<std::filesystem::path>& paths);
// ["text", "text"]: the errors' texts as a log field.
std::string format_errors(const std::vector<WatchError>& errors);

}  // namespace quorvel::monitor
