#include "quorvel/monitor/inotify_hub.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), mounts_fd_(mounts_fd) {}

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
  std::lock_guard pass(dispatch_);
  std::lock_guard lock(mutex_);
  clients_.erase(client);
  woken_.erase(client);
  moving_.erase(client);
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
  std::lock_guard lock(mutex_);
  int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), mask);
  if (wd < 0) return std::unexpected(errno);
  std::vector<Client*>& holders = holders_[wd];
  if (std::find(holders.begin(), holders.end(), client) == holders.end()) holders.push_back(client);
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

void InotifyHub::wake(Client* client) {
  {
    std::lock_guard lock(mutex_);
    woken_.insert(client);
  }
  signal();
}

void InotifyHub::run() {
  alignas(inotify_event) char buffer[64 * 1024];
  using Clock = std::chrono::steady_clock;
  for (;;) {
    pollfd fds[3] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {mounts_fd_, POLLPRI, 0}};
    const nfds_t count = mounts_fd_ >= 0 ? 3 : 2;
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);  // detach() takes its clients out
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

    std::lock_guard pass(dispatch_);
    std::set<Client*> touched;
    std::vector<Client*> holders;
    // Every client, for what concerns them all (read only then: a thousand
    // shows need not be copied for each event).
    auto all = [this] {
      std::lock_guard lock(mutex_);
      return clients_;
    };
    std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
    std::size_t offset = 0;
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
        for (Client* client : all()) {
          client->on_overflow();
          touched.insert(client);
        }
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        auto found = holders_.find(header.wd);
        if (found == holders_.end()) continue;  // let go by every watcher; its last events are stale
        holders = found->second;
        // The kernel dropped the watch: no client holds it any more.
        if (header.mask & IN_IGNORED) holders_.erase(found);
      }
      for (Client* client : holders) {
        client->on_event(header.wd, header.mask, header.cookie, name);
        touched.insert(client);
      }
    }
    const bool mounts = count == 3 && (fds[2].revents & (POLLPRI | POLLERR)) != 0;
    if (mounts)
      for (Client* client : all()) {
        client->on_mounts_changed();
        touched.insert(client);
      }
    bool freed = false;
    {
      std::lock_guard lock(mutex_);
      for (Client* client : woken_)
        if (clients_.contains(client)) touched.insert(client);
      woken_.clear();
      freed = freed_;
      freed_ = false;
    }
    if (freed) touched = all();
    const auto now = Clock::now();
    for (const auto& [client, since] : moving_)
      if (now - since >= kMovePairWait) touched.insert(client);
    for (Client* client : touched) {
      auto moving = moving_.find(client);
      const bool due = moving != moving_.end() && now - moving->second >= kMovePairWait;
      client->finish_pass(due, freed);
      if (!client->move_pending())
        moving_.erase(client);
      else if (moving == moving_.end())
        moving_.emplace(client, now);
    }
  }
}

}  // namespace quorvel::monitor
