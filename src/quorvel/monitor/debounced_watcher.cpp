#include "quorvel/monitor/debounced_watcher.h"

#include <cerrno>
#include <system_error>

namespace quorvel::monitor {

std::expected<std::unique_ptr<DebouncedWatcher>, WatchError> DebouncedWatcher::create(
    std::chrono::milliseconds quiet, Handler handler, RescanHandler rescans, InotifyWatcher::Options options) {
  std::unique_ptr<DebouncedWatcher> watcher(new (std::nothrow)
                                                DebouncedWatcher(quiet, std::move(handler)));
  if (!watcher) return std::unexpected(WatchError::of_errno(ENOMEM));
  try {
    watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(WatchError::of_errno(e.code().value()));
  }
  auto inotify =
      InotifyWatcher::create([w = watcher.get()](std::expected<WatchEvent, WatchError> item) {
        w->receive(std::move(item));
      },
      std::move(rescans), options);
  if (!inotify) return std::unexpected(std::move(inotify.error()));
  watcher->inotify_ = std::move(*inotify);
  return watcher;
}

DebouncedWatcher::DebouncedWatcher(std::chrono::milliseconds quiet, Handler handler)
    : handler_(std::move(handler)), debouncer_(quiet) {}

DebouncedWatcher::~DebouncedWatcher() {
  inotify_.reset();  // no receive() after this
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void DebouncedWatcher::receive(std::expected<WatchEvent, WatchError> item) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // A new event makes the earliest deadline earlier only when nothing was
    // held or when it fills its path's share; an error is due as soon as the
    // tick allows.
    wake = !item.has_value() || debouncer_.empty();
    if (item)
      wake = debouncer_.add(std::move(*item)) || wake;
    else
      debouncer_.add_error(std::move(item.error()));
  }
  if (wake) wake_.notify_one();
}

void DebouncedWatcher::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (auto batch = debouncer_.take()) {
      lock.unlock();
      handler_(std::move(*batch));
      lock.lock();
      continue;
    }
    if (auto deadline = debouncer_.next_deadline())
      wake_.wait_until(lock, *deadline);
    else
      wake_.wait(lock);
  }
}

}  // namespace quorvel::monitor
