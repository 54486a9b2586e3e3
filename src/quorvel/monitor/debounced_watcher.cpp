#include "quorvel/monitor/debounced_watcher.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace quorvel::monitor {

// What the timer drives for one watcher.
struct DebouncedWatcher::Slot {
  Slot(std::chrono::milliseconds quiet, Handler handler_) : handler(std::move(handler_)), debouncer(quiet) {}
  Handler handler;
  Debouncer debouncer;  // guarded by the timer's mutex
  bool attached = true;  // guarded by the timer's mutex
};

// The one timer thread of the process: it sleeps until the earliest deadline
// of the debouncers that hold something, and hands out what is due.
class DebouncedWatcher::Timer {
 public:
  static std::expected<std::shared_ptr<Timer>, WatchError> shared() {
    static std::mutex shared_mutex;
    static std::weak_ptr<Timer> shared_timer;
    std::lock_guard lock(shared_mutex);
    if (auto running = shared_timer.lock()) return running;
    std::shared_ptr<Timer> timer(new (std::nothrow) Timer);
    if (!timer) return std::unexpected(WatchError::of_errno(ENOMEM));
    try {
      timer->thread_ = std::thread([t = timer.get()] { t->run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(WatchError::of_errno(e.code().value()));
    }
    shared_timer = timer;
    return timer;
  }

  ~Timer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void receive(const std::shared_ptr<Slot>& slot, std::expected<WatchEvent, WatchError> item) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!slot->attached) return;
      Debouncer& debouncer = slot->debouncer;
      // A new event makes the earliest deadline earlier only when nothing was
      // held or when it fills its path's share; an error is due as soon as
      // the tick allows.
      wake = !item.has_value() || debouncer.empty();
      if (item)
        wake = debouncer.add(std::move(*item)) || wake;
      else
        debouncer.add_error(std::move(item.error()));
      active_.insert(slot);
    }
    if (wake) wake_.notify_one();
  }

  // No handler call for the slot once this returns.
  void detach(const std::shared_ptr<Slot>& slot) {
    {
      std::lock_guard lock(mutex_);
      slot->attached = false;
      active_.erase(slot);
    }
    std::lock_guard handing(handing_);
  }

 private:
  Timer() = default;

  void run() {
    using Due = std::pair<std::shared_ptr<Slot>, WatchBatch>;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      std::vector<Due> due;
      std::optional<Debouncer::TimePoint> next;
      for (auto it = active_.begin(); it != active_.end();) {
        Debouncer& debouncer = (*it)->debouncer;
        if (auto batch = debouncer.take()) due.emplace_back(*it, std::move(*batch));
        if (debouncer.empty()) {
          it = active_.erase(it);
          continue;
        }
        if (auto deadline = debouncer.next_deadline(); deadline && (!next || *deadline < *next)) next = deadline;
        ++it;
      }
      if (!due.empty()) {
        lock.unlock();
        {
          std::lock_guard handing(handing_);
          for (auto& [slot, batch] : due) {
            bool attached = false;
            {
              std::lock_guard check(mutex_);
              attached = slot->attached;
            }
            if (attached) slot->handler(std::move(batch));
          }
        }
        lock.lock();
        continue;
      }
      if (next)
        wake_.wait_until(lock, *next);
      else
        wake_.wait(lock);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_set<std::shared_ptr<Slot>> active_;  // holding something
  bool stopping_ = false;
  std::mutex handing_;  // held while batches are handed out
  std::thread thread_;
};

std::expected<std::unique_ptr<DebouncedWatcher>, WatchError> DebouncedWatcher::create(
    std::chrono::milliseconds quiet, Handler handler, RescanHandler rescans, InotifyWatcher::Options options) {
  auto timer = Timer::shared();
  if (!timer) return std::unexpected(std::move(timer.error()));
  auto slot = std::make_shared<Slot>(quiet, std::move(handler));
  std::unique_ptr<DebouncedWatcher> watcher(new (std::nothrow) DebouncedWatcher(std::move(*timer), slot));
  if (!watcher) return std::unexpected(WatchError::of_errno(ENOMEM));
  auto inotify = InotifyWatcher::create(
      [timer = watcher->timer_.get(), slot](std::expected<WatchEvent, WatchError> item) {
        timer->receive(slot, std::move(item));
      },
      std::move(rescans), options);
  if (!inotify) return std::unexpected(std::move(inotify.error()));
  watcher->inotify_ = std::move(*inotify);
  return watcher;
}

DebouncedWatcher::DebouncedWatcher(std::shared_ptr<Timer> timer, std::shared_ptr<Slot> slot)
    : timer_(std::move(timer)), slot_(std::move(slot)) {}

DebouncedWatcher::~DebouncedWatcher() {
  inotify_.reset();  // no event after this
  timer_->detach(slot_);
}

}  // namespace quorvel::monitor
