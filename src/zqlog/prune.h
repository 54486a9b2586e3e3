// Pruning of old log files at start-up.
//
// Every entry of the log folder whose name is valid UTF-8 and begins with the
// program's log name counts as one of its log files (a folder too). Of these,
// the `keep` newest by creation time stay (the file being written always
// stays and counts among them); the rest are removed with unlink, so that a
// folder is never removed, only reported. Each removal is logged at DEBUG
// "Removing old log file." {path}; a failed one at ERROR "Failed to remove
// old log file." {path, err}, and pruning goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace zqlog {

using FileTime = std::chrono::nanoseconds;  // since the epoch

// Creation (birth) time from statx, else the modification time; nothing when
// the entry's metadata cannot be read. Links are not followed.
std::optional<FileTime> creation_time(const std::filesystem::path& path);

// Fails only when the folder cannot be listed. Entries without a time come
// after all others; equal times keep the listing's order.
std::expected<void, std::error_code> prune_log_files(
    const std::filesystem::path& folder, std::string_view name, std::size_t keep,
    const std::filesystem::path& current_file,
    const std::function<std::optional<FileTime>(const std::filesystem::path&)>& time_of =
        creation_time);

}  // namespace zqlog
