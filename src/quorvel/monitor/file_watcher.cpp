/*
 * Builds a debounced watcher, watches the media folder recursively through it, then adds or
 * removes single paths, each watched non-recursively. create() turns every failure of the
 * debouncer into a MonitorError. watch() and unwatch() change watched_ first and only log failures
 * of the debouncer's calls, so the set records what was asked for rather than what succeeded.
 */
#include "quorvel/monitor/file_watcher.h"

#include "zqlog/log.h"

namespace quorvel::monitor {

namespace {
constexpr const char* kTarget = "quorvel::monitor::watcher";
}

std::expected<FileWatcher, MonitorError> FileWatcher::create(std::filesystem::path folder,
                                                             Handler handler,
                                                             std::chrono::milliseconds quiet,
                                                             DebouncedWatcher::RescanHandler rescans,
                                                             InotifyWatcher::Options options) {
  auto debouncer = DebouncedWatcher::create(quiet, std::move(handler), std::move(rescans), options);
  if (!debouncer) return std::unexpected(MonitorError::notify(std::move(debouncer.error())));
  // The folder is watched before any FileWatcher exists, so a folder that cannot be watched makes
  // create() fail and returns no object.
  if (auto watched = (*debouncer)->watch(folder, RecursiveMode::Recursive); !watched)
    return std::unexpected(MonitorError::notify(std::move(watched.error())));
  return FileWatcher(std::move(*debouncer), std::move(folder));
}

void FileWatcher::watch(const std::set<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    // A path already in the set is logged and skipped, so it is never watched twice.
    if (!watched_.insert(path).second) {
      ZQ_ERROR(kTarget, "Reference already exists", {"path", path.string()});
      continue;
    }
    if (auto watched = debouncer_->watch(path, RecursiveMode::NonRecursive); !watched)
      ZQ_ERROR(kTarget, "Error watching path", {"err", watched.error().to_string()},
               {"path", path.string()});
  }
}

void FileWatcher::unwatch(const std::set<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    // Erasing an unknown path returns 0: it gets only a debug line, and the debouncer is not asked
    // to unwatch it.
    if (watched_.erase(path) == 0) {
      ZQ_DEBUG(kTarget, "Reference not found", {"path", path.string()});
      continue;
    }
    if (auto unwatched = debouncer_->unwatch(path); !unwatched)
      ZQ_ERROR(kTarget, "Error unwatching path", {"err", unwatched.error().to_string()},
               {"path", path.string()});
  }
}

}  // namespace quorvel::monitor
