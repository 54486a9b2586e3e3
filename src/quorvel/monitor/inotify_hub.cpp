#include "quorvel/monitor/inotify_hub.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "zqlog/log.h"

namespace quorvel::monitor {

namespace {

constexpr const char* kHubLog = "quorvel::monitor::watcher";

// How long the reader waits for the IN_MOVED_TO of an IN_MOVED_FROM that ended
// a read. The kernel queues both halves of a rename together, so the second
// half is normally there at once; this only bounds the wait when it is not.
constexpr std::chrono::milliseconds kMovePairWait{10};

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

std::mutex& shared_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::weak_ptr<InotifyHub>& shared_hub() {
  static std::weak_ptr<InotifyHub> hub;
  return hub;
}

// The kernel's limit of queued events, which bounds each client's backlog too.
std::size_t queue_limit() {
  std::ifstream setting("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(setting >> limit) || limit <= 0) return 16384;
  return static_cast<std::size_t>(limit);
}

}  // namespace

std::expected<std::shared_ptr<InotifyHub>, WatchError> InotifyHub::shared() {
  std::lock_guard lock(shared_mutex());
  if (auto running = shared_hub().lock()) return running;

  int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return std::unexpected(WatchError::of_errno(errno));
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    int error = errno;
    close_fd(inotify_fd);
    return std::unexpected(WatchError::of_errno(error));
  }
  // Polled for changes of the mount table (POLLPRI); without it, mounts are
  // not followed, and watching goes on all the same.
  int mounts_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  std::shared_ptr<InotifyHub> hub(new (std::nothrow) InotifyHub(inotify_fd, wake_fd, mounts_fd));
  if (!hub) {
    close_fd(inotify_fd);
    close_fd(wake_fd);
    close_fd(mounts_fd);
    return std::unexpected(WatchError::of_errno(ENOMEM));
  }
  try {
    hub->reader_ = std::thread([h = hub.get()] { h->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(WatchError::of_errno(e.code().value()));
  }
  shared_hub() = hub;
  return hub;
}

InotifyHub::InotifyHub(int inotify_fd, int wake_fd, int mounts_fd)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), mounts_fd_(mounts_fd), max_backlog_(queue_limit()) {}

InotifyHub::~InotifyHub() {
  if (reader_.joinable()) {
    stopping_ = true;
    signal();
    reader_.join();
  }
  close_fd(inotify_fd_);
  close_fd(wake_fd_);
  close_fd(mounts_fd_);
}

void InotifyHub::signal() {
  std::uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void InotifyHub::attach(Client* client) {
  std::lock_guard lock(mutex_);
  clients_.insert(client);
}

void InotifyHub::detach(Client* client) {
  {
    std::lock_guard lock(mutex_);
    clients_.erase(client);
  }
  // No pass is queued for it from here on; the one under way ends first.
  lanes_.close(client);
  std::lock_guard lock(mutex_);
  moving_.erase(client);
  backlog_.erase(client);
  for (auto it = holders_.begin(); it != holders_.end();) {
    std::erase(it->second, client);
    if (it->second.empty()) {
      ::inotify_rm_watch(inotify_fd_, it->first);
      freed_ = true;
      it = holders_.erase(it);
    } else {
      ++it;
    }
  }
}

std::expected<int, int> InotifyHub::add_watch(Client* client, const std::filesystem::path& path, std::uint32_t mask) {
  // The kernel resolves the path, which may block on a share that hangs: no
  // lock is held meanwhile. A descriptor another client lets go in between
  // comes back as IN_IGNORED, which sets this client's watch again. Events of
  // the new descriptor that the reader sees before it is held here wait in
  // unclaimed_, and come to the client in a pass of their own.
  {
    std::lock_guard lock(mutex_);
    ++adding_;
  }
  const int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), mask);
  const int error = errno;
  std::lock_guard lock(mutex_);
  --adding_;
  std::optional<std::vector<Event>> early;
  if (wd >= 0) {
    std::vector<Client*>& holders = holders_[wd];
    if (std::find(holders.begin(), holders.end(), client) == holders.end()) holders.push_back(client);
    if (auto parked = unclaimed_.find(wd); parked != unclaimed_.end()) {
      unclaimed_events_ -= parked->second.size();
      early = std::move(parked->second);
      unclaimed_.erase(parked);
    }
  }
  if (adding_ == 0) {
    unclaimed_.clear();  // their descriptors were let go before: stale
    unclaimed_events_ = 0;
  }
  if (wd < 0) return std::unexpected(error);
  if (early) {
    if (std::ranges::any_of(*early, [](const Event& e) { return (e.mask & IN_IGNORED) != 0; })) holders_.erase(wd);
    backlog_[client].events += early->size();
    dispatch_locked(client, Pass{std::move(*early)});
  }
  return wd;
}

bool InotifyHub::remove_watch(Client* client, int wd) {
  std::lock_guard lock(mutex_);
  auto found = holders_.find(wd);
  if (found == holders_.end()) return false;
  std::erase(found->second, client);
  if (!found->second.empty()) return false;
  holders_.erase(found);
  ::inotify_rm_watch(inotify_fd_, wd);
  freed_ = true;
  return true;
}

void InotifyHub::wake(Client* client) { dispatch(client, Pass{}); }

void InotifyHub::dispatch(Client* client, Pass pass) {
  std::lock_guard lock(mutex_);
  dispatch_locked(client, std::move(pass));
}

// Passes are queued with mutex_ held: once detach() has taken the client out,
// nothing more reaches its lane.
void InotifyHub::dispatch_locked(Client* client, Pass pass) {
  if (clients_.contains(client))
    lanes_.post(client, [this, client, pass = std::move(pass)]() mutable { run_pass(client, pass); });
}

void InotifyHub::run_pass(Client* client, Pass& pass) {
  if (!pass.events.empty()) {
    std::lock_guard lock(mutex_);
    Backlog& backlog = backlog_[client];
    backlog.events -= std::min(backlog.events, pass.events.size());
    // The overflow below sets every watch again: what is dropped from here
    // on is seen by that.
    if (std::any_of(pass.events.begin(), pass.events.end(), [](const Event& e) { return e.wd < 0; }))
      backlog.overflowed = false;
  }
  for (const Event& event : pass.events) {
    if (event.wd < 0)
      client->on_overflow();
    else
      client->on_event(event.wd, event.mask, event.cookie, event.name);
  }
  if (pass.mounts) client->on_mounts_changed();
  client->finish_pass(pass.move_due, pass.freed);
  const bool pending = client->move_pending();
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (!pending) {
      moving_.erase(client);
    } else if (clients_.contains(client)) {
      first = moving_.emplace(client, std::chrono::steady_clock::now()).second;
    }
  }
  // The reader's wait now ends when this move half is overdue.
  if (first) signal();
}

void InotifyHub::run() {
  alignas(inotify_event) char buffer[64 * 1024];
  using Clock = std::chrono::steady_clock;
  for (;;) {
    pollfd fds[3] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {mounts_fd_, POLLPRI, 0}};
    const nfds_t count = mounts_fd_ >= 0 ? 3 : 2;
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      if (!moving_.empty()) {
        auto first = std::min_element(moving_.begin(), moving_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(first->second + kMovePairWait - Clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
    }
    int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ZQ_ERROR(kHubLog, "Error reading inotify events.", {"err", WatchError::of_errno(errno).to_string()});
      return;
    }
    if (stopping_) return;
    if (fds[1].revents != 0) {
      std::uint64_t value = 0;
      (void)!::read(wake_fd_, &value, sizeof value);
    }
    ssize_t n = 0;
    if (fds[0].revents != 0) {
      n = ::read(inotify_fd_, buffer, sizeof buffer);
      if (n < 0 && errno != EINTR && errno != EAGAIN) {
        ZQ_ERROR(kHubLog, "Error reading inotify events.", {"err", WatchError::of_errno(errno).to_string()});
        return;
      }
    }

    std::map<Client*, Pass> passes;
    // Queues an event for a client, or an overflow past its backlog's bound.
    auto hand = [&](Client* client, Event event) {
      Backlog& backlog = backlog_[client];
      if (backlog.overflowed) return;
      if (event.wd >= 0 && backlog.events >= max_backlog_) event = Event{-1, IN_Q_OVERFLOW, 0, {}};
      if (event.wd < 0) backlog.overflowed = true;
      ++backlog.events;
      passes[client].events.push_back(std::move(event));
    };
    std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
    std::size_t offset = 0;
    std::lock_guard lock(mutex_);
    // Each record is a header and `len` bytes of NUL-padded name; a record
    // that does not fit in what was read is not trusted.
    while (size - offset >= sizeof(inotify_event)) {
      inotify_event header;
      std::memcpy(&header, buffer + offset, sizeof header);
      std::size_t name_at = offset + sizeof header;
      if (header.len > size - name_at) break;
      std::string_view name(buffer + name_at, ::strnlen(buffer + name_at, header.len));
      offset = name_at + header.len;
      if (header.mask & IN_Q_OVERFLOW) {
        for (Client* client : clients_) hand(client, Event{-1, IN_Q_OVERFLOW, 0, {}});
        continue;
      }
      auto found = holders_.find(header.wd);
      if (found == holders_.end()) {
        // A watch being added may not be held yet; otherwise it was let go by
        // every watcher and its last events are stale.
        if (adding_ > 0 && unclaimed_events_ < max_backlog_) {
          unclaimed_[header.wd].push_back(Event{header.wd, header.mask, header.cookie, std::string(name)});
          ++unclaimed_events_;
        }
        continue;
      }
      for (Client* client : found->second) hand(client, Event{header.wd, header.mask, header.cookie, std::string(name)});
      // The kernel dropped the watch: no client holds it any more.
      if (header.mask & IN_IGNORED) holders_.erase(found);
    }
    if (count == 3 && (fds[2].revents & (POLLPRI | POLLERR)) != 0)
      for (Client* client : clients_) passes[client].mounts = true;
    if (freed_)
      for (Client* client : clients_) passes[client].freed = true;
    freed_ = false;
    const auto now = Clock::now();
    for (auto it = moving_.begin(); it != moving_.end();) {
      if (now - it->second < kMovePairWait) {
        ++it;
        continue;
      }
      passes[it->first].move_due = true;
      // Due once: its pass says whether a half still waits.
      it = moving_.erase(it);
    }
    for (auto& [client, pass] : passes) dispatch_locked(client, std::move(pass));
  }
}

}  // namespace quorvel::monitor
