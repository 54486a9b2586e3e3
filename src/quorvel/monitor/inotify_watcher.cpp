#include "quorvel/monitor/inotify_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "helper-common/canonical_path.h"
#include "helper-common/path_components.h"

namespace quorvel::monitor {

namespace fs = std::filesystem;

namespace {

// What a watched folder reports. Reads and opens are not asked for: nothing
// downstream wants them, and they would only fill the kernel's queue.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_EXCL_UNLINK | IN_ONLYDIR;

// How long the reader waits for the IN_MOVED_TO of an IN_MOVED_FROM that ended
// a read. The kernel queues both halves of a rename together, so the second
// half is normally there at once; this only bounds the wait when it is not.
constexpr int kMovePairWaitMs = 10;

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Adds an event about `paths`, unless it is about nothing watched.
void emit(std::vector<std::expected<WatchEvent, WatchError>>& out, EventKind kind,
          ModifyKind modify, std::vector<fs::path> paths) {
  if (!paths.empty()) out.push_back(WatchEvent{kind, modify, std::move(paths)});
}

void push_unique(std::vector<fs::path>& paths, fs::path path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
}

}  // namespace

bool is_within(const fs::path& path, const fs::path& base) { return helper_common::path_under(path, base); }

std::expected<std::unique_ptr<InotifyWatcher>, WatchError> InotifyWatcher::create(Sink sink) {
  int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return std::unexpected(WatchError::of_errno(errno));
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    int error = errno;
    close_fd(inotify_fd);
    return std::unexpected(WatchError::of_errno(error));
  }
  std::unique_ptr<InotifyWatcher> watcher(new (std::nothrow)
                                              InotifyWatcher(inotify_fd, wake_fd, std::move(sink)));
  if (!watcher) {
    close_fd(inotify_fd);
    close_fd(wake_fd);
    return std::unexpected(WatchError::of_errno(ENOMEM));
  }
  try {
    watcher->reader_ = std::thread([w = watcher.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(WatchError::of_errno(e.code().value()));
  }
  return watcher;
}

InotifyWatcher::InotifyWatcher(int inotify_fd, int wake_fd, Sink sink)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), sink_(std::move(sink)) {}

InotifyWatcher::~InotifyWatcher() {
  if (reader_.joinable()) {
    std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  close_fd(inotify_fd_);
  close_fd(wake_fd_);
}

std::expected<void, WatchError> InotifyWatcher::watch(const fs::path& path, RecursiveMode mode) {
  // The system would watch whatever the text before a NUL byte names.
  if (helper_common::holds_nul_byte(path))
    return std::unexpected(WatchError{WatchErrorKind::Io, std::string(helper_common::kNulByteMessage), {path}});
  std::lock_guard lock(mutex_);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(WatchError::from_errno(errno, path));

  const WatchId id = next_id_++;
  std::expected<void, WatchError> added;
  if (S_ISDIR(st.st_mode)) {
    if (mode == RecursiveMode::Recursive)
      added = add_tree(path, id, nullptr);
    else
      added = add_interest(Interest{path, {}, id}, true);
  } else {
    fs::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    added = add_interest(Interest{parent, path.filename().native(), id}, true);
    if (!added) added.error().paths = {path};
  }
  if (!added) {
    remove_interests_if([&](const Interest& i) { return i.owner == id; });
    return added;
  }
  roots_[path].push_back(id);
  modes_.emplace(id, mode);
  return {};
}

std::expected<void, WatchError> InotifyWatcher::unwatch(const fs::path& path) {
  std::lock_guard lock(mutex_);
  auto found = roots_.find(path);
  if (found == roots_.end())
    return std::unexpected(
        WatchError{WatchErrorKind::WatchNotFound, "Path is not watched", {path}});
  const WatchId id = found->second.back();
  found->second.pop_back();
  if (found->second.empty()) roots_.erase(found);
  modes_.erase(id);
  remove_interests_if([&](const Interest& i) { return i.owner == id; });
  return {};
}

std::size_t InotifyWatcher::kernel_watch_count() const {
  std::lock_guard lock(mutex_);
  return watches_.size();
}

std::expected<void, WatchError> InotifyWatcher::add_interest(const Interest& interest,
                                                             bool follow) {
  std::uint32_t mask = kFolderMask | (follow ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
  int wd = ::inotify_add_watch(inotify_fd_, interest.dir.c_str(), mask);
  if (wd < 0) return std::unexpected(WatchError::from_errno(errno, interest.dir));
  // The same folder can be reached twice (a new subfolder found both by its
  // creation event and by the scan of its parent): one interest is enough.
  std::vector<Interest>& interests = watches_[wd];
  if (std::find(interests.begin(), interests.end(), interest) == interests.end())
    interests.push_back(interest);
  return {};
}

std::expected<void, WatchError> InotifyWatcher::add_tree(const fs::path& dir, WatchId owner,
                                                         Output* created) {
  // The top folder is the one asked for (or the one just made): any failure
  // counts. Below it, a folder that vanished or cannot be read is skipped;
  // running out of watches is not, since the tree would be watched only in part.
  if (auto added = add_interest(Interest{dir, {}, owner}, created == nullptr); !added) return added;

  std::vector<fs::path> pending{dir};
  while (!pending.empty()) {
    fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& child = it->path();
      if (created) emit(*created, EventKind::Create, ModifyKind::None, {child});
      std::error_code status_ec;
      if (it->symlink_status(status_ec).type() != fs::file_type::directory) continue;
      auto added = add_interest(Interest{child, {}, owner}, false);
      if (!added) {
        auto kind = added.error().kind;
        if (kind == WatchErrorKind::WatchLimit || kind == WatchErrorKind::InstanceLimit)
          return added;
        continue;
      }
      pending.push_back(child);
    }
  }
  return {};
}

void InotifyWatcher::remove_interests_if(const std::function<bool(const Interest&)>& pred) {
  for (auto it = watches_.begin(); it != watches_.end();) {
    std::erase_if(it->second, pred);
    if (it->second.empty()) {
      ::inotify_rm_watch(inotify_fd_, it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

bool InotifyWatcher::is_recursive(WatchId owner) const {
  auto it = modes_.find(owner);
  return it != modes_.end() && it->second == RecursiveMode::Recursive;
}

void InotifyWatcher::run() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, pending_move_ ? kMovePairWaitMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      sink_(std::unexpected(WatchError::of_errno(errno)));
      return;
    }
    if (fds[1].revents != 0) return;

    Output out;
    if (ready == 0) {
      std::lock_guard lock(mutex_);
      flush_pending_move(out);
    } else if (fds[0].revents != 0) {
      ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        sink_(std::unexpected(WatchError::of_errno(errno)));
        return;
      }
      std::lock_guard lock(mutex_);
      std::size_t size = static_cast<std::size_t>(n);
      std::size_t offset = 0;
      // Each record is a header and `len` bytes of NUL-padded name; a record
      // that does not fit in what was read is not trusted.
      while (size - offset >= sizeof(inotify_event)) {
        inotify_event header;
        std::memcpy(&header, buffer + offset, sizeof header);
        std::size_t name_at = offset + sizeof header;
        if (header.len > size - name_at) break;
        std::string_view name(buffer + name_at, ::strnlen(buffer + name_at, header.len));
        handle(header.wd, header.mask, header.cookie, name, out);
        offset = name_at + header.len;
      }
    }
    for (auto& item : out) sink_(std::move(item));
  }
}

void InotifyWatcher::flush_pending_move(Output& out) {
  if (!pending_move_) return;
  emit(out, EventKind::Modify, ModifyKind::Name, std::move(pending_move_->from));
  pending_move_.reset();
}

void InotifyWatcher::handle(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name,
                            Output& out) {
  if (mask & IN_Q_OVERFLOW) {
    flush_pending_move(out);
    out.push_back(std::unexpected(WatchError::queue_overflow()));
    return;
  }
  if (pending_move_ && !((mask & IN_MOVED_TO) && cookie == pending_move_->cookie))
    flush_pending_move(out);

  auto found = watches_.find(wd);
  if (found == watches_.end()) return;  // removed by us; its last events are stale
  if (mask & IN_IGNORED) {
    watches_.erase(found);
    return;
  }
  // Folders that appeared or left in a folder that a recursive watch covers,
  // with that watch's owner; and the paths the event is about.
  struct Subfolder {
    fs::path dir;
    WatchId owner;
  };
  std::vector<Subfolder> subfolders;
  std::vector<fs::path> paths;
  for (const Interest& i : found->second) {
    if (name.empty()) {
      if (i.name.empty()) push_unique(paths, i.dir);
    } else if (i.name.empty() || i.name == name) {
      push_unique(paths, i.dir / name);
      if (i.name.empty() && (mask & IN_ISDIR) && is_recursive(i.owner))
        subfolders.push_back({i.dir / name, i.owner});
    }
  }

  if (mask & IN_MOVED_FROM) {
    pending_move_ = PendingMove{cookie, std::move(paths)};
    // The folder left this place: its watches, and those below it, would go
    // on reporting under paths that no longer exist.
    for (const Subfolder& gone : subfolders)
      remove_interests_if(
          [&](const Interest& x) { return x.owner == gone.owner && is_within(x.dir, gone.dir); });
    return;
  }
  if (mask & IN_MOVED_TO) {
    std::vector<fs::path> all;
    if (pending_move_) all = std::move(pending_move_->from);
    pending_move_.reset();
    for (auto& p : paths) all.push_back(std::move(p));
    emit(out, EventKind::Modify, ModifyKind::Name, std::move(all));
  } else if (mask & IN_CREATE) {
    emit(out, EventKind::Create, ModifyKind::None, std::move(paths));
  } else if (mask & IN_MODIFY) {
    emit(out, EventKind::Modify, ModifyKind::Data, std::move(paths));
  } else if (mask & IN_ATTRIB) {
    emit(out, EventKind::Modify, ModifyKind::Metadata, std::move(paths));
  } else if (mask & (IN_DELETE | IN_DELETE_SELF)) {
    emit(out, EventKind::Remove, ModifyKind::None, std::move(paths));
  }

  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    for (const Subfolder& fresh : subfolders) {
      auto added = add_tree(fresh.dir, fresh.owner, &out);
      if (!added && (added.error().kind == WatchErrorKind::WatchLimit ||
                     added.error().kind == WatchErrorKind::InstanceLimit))
        out.push_back(std::unexpected(std::move(added.error())));
    }
  }
}

}  // namespace quorvel::monitor
