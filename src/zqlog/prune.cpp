/*
 * Finds the entries of a log folder that belong to one program and removes all but the newest few,
 * logging each removal and each failure under kTarget. prune_log_files lists the folder first and
 * asks time_of for times only when there is something to remove. creation_time is the default
 * source of those times.
 */
#include "zqlog/prune.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "zqlog/log.h"

namespace zqlog {
namespace {

constexpr std::string_view kTarget = "zqlog::standalone::win";

// Renders an errno value as its message followed by "(os error N)", the form carried in the ERROR
// event's err field.
std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::generic_category().message(error), error);
}

}  // namespace

std::optional<FileTime> creation_time(const std::filesystem::path& path) {
  struct statx sx {};
  // AT_SYMLINK_NOFOLLOW reads a link itself. Both times are requested, but stx_mask reports which
  // ones the file system actually filled in.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0)
    return std::nullopt;
  const statx_timestamp* t = nullptr;
  if (sx.stx_mask & STATX_BTIME) t = &sx.stx_btime;
  else if (sx.stx_mask & STATX_MTIME) t = &sx.stx_mtime;
  else return std::nullopt;
  // Seconds plus nanoseconds gives nanoseconds since the epoch, the unit of FileTime.
  return std::chrono::seconds(t->tv_sec) + std::chrono::nanoseconds(t->tv_nsec);
}

std::expected<void, std::error_code> prune_log_files(
    const std::filesystem::path& folder, std::string_view name, std::size_t keep,
    const std::filesystem::path& current_file,
    const std::function<std::optional<FileTime>(const std::filesystem::path&)>& time_of) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);

  struct Entry {
    std::filesystem::path path;
    std::optional<FileTime> time;
  };
  std::vector<Entry> entries;
  bool current_listed = false;
  // increment(ec) reports errors through ec instead of throwing. The loop then stops and prunes
  // only what was listed, and still returns success.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the rest of the listing cannot be read
    const std::string file_name = it->path().filename().string();
    // The prefix test is byte-wise and case-sensitive: with name "quorvel", "Quorvel.old" is not
    // counted.
    if (!zq::base::is_utf8(file_name) || !file_name.starts_with(name)) continue;
    // The current file is matched by file name only, so current_file need not spell the folder's
    // path the same way.
    if (it->path().filename() == current_file.filename()) {
      current_listed = true;  // always kept, and counted
      continue;
    }
    entries.push_back({it->path(), std::nullopt});
  }
  const std::size_t total = entries.size() + (current_listed ? 1 : 0);
  if (total <= keep) return {};
  // min keeps keep = 0 from wrapping below zero. For example, 12 entries with the current one
  // listed and keep 10 give keep_others 9 of the 11 others.
  const std::size_t keep_others = keep - std::min<std::size_t>(keep, current_listed ? 1 : 0);

  for (Entry& e : entries) e.time = time_of(e.path);
  // Sorts newest first, with timed entries before untimed ones. stable_sort keeps listing order
  // among equal or missing times, so the oldest and unknown entries end up past keep_others.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.time && b.time) return *a.time > *b.time;
    return a.time.has_value() && !b.time.has_value();
  });

  // Everything from keep_others on is removed. In the example above these are indices 9 and 10,
  // the two oldest.
  for (std::size_t i = keep_others; i < entries.size(); ++i) {
    const std::string path = entries[i].path.string();
    ZQ_DEBUG(kTarget, "Removing old log file.", {"path", path});
    // unlink fails on a folder, so a matching folder is logged as a failure and stays. The loop
    // goes on, and the result is still success.
    if (::unlink(path.c_str()) != 0) {
      const int error = errno;
      ZQ_ERROR(kTarget, "Failed to remove old log file.", {"path", path},
               {"err", os_error_text(error)});
    }
  }
  return {};
}

}  // namespace zqlog
