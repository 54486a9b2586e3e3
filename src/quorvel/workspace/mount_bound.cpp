#include "quorvel/workspace/mount_bound.h"

#include <chrono>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/monitor/file_system_kind.h"

namespace quorvel::workspace {

namespace {

// The mount point's text; a path the table does not place counts as its own
// first component's ("/" for any absolute path).
std::string mount_key(const std::filesystem::path& path) {
  if (auto mount = monitor::mount_of(path)) return mount->mount_point.native();
  return path.root_path().native();
}

}  // namespace

asio::awaitable<MountBound::Place> MountBound::enter(const std::filesystem::path& path) {
  std::string key = mount_key(path);
  Mount& mount = mounts_[key];
  if (mount.running < kPerMount && mount.waiting.empty()) {
    ++mount.running;
    co_return Place(this, std::move(key));
  }
  auto turn = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                   std::chrono::steady_clock::time_point::max());
  mount.waiting.push_back(turn);
  // A wait whose coroutine is destroyed with its loop, never resumed, leaves
  // the line, and passes on a place handed to it meanwhile.
  struct Waiting {
    MountBound& bound;
    const std::string& key;
    const std::shared_ptr<asio::steady_timer>& turn;
    bool resumed = false;
    ~Waiting() {
      if (resumed) return;
      auto found = bound.mounts_.find(key);
      if (found == bound.mounts_.end()) return;
      std::erase(found->second.waiting, turn);
      if (turn->expiry() == std::chrono::steady_clock::time_point::min()) bound.release(key);
    }
  } waiting_turn{*this, key, turn};
  std::error_code ec;
  co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  waiting_turn.resumed = true;
  // release() handed its place over (the count stays), or the wait was
  // cancelled with the loop; either way this job holds a place now.
  auto& waiting = mounts_[key].waiting;
  std::erase(waiting, turn);
  if (turn->expiry() != std::chrono::steady_clock::time_point::min()) ++mounts_[key].running;
  co_return Place(this, std::move(key));
}

void MountBound::release(const std::string& key) {
  auto found = mounts_.find(key);
  if (found == mounts_.end()) return;
  Mount& mount = found->second;
  // The next waiter takes the place over: the count stays.
  if (!mount.waiting.empty()) {
    std::shared_ptr<asio::steady_timer> next = mount.waiting.front();
    mount.waiting.pop_front();
    next->expires_at(std::chrono::steady_clock::time_point::min());
    return;
  }
  if (mount.running > 0) --mount.running;
  if (mount.running == 0 && mount.waiting.empty()) mounts_.erase(found);
}

MountBound& mount_bound() {
  static MountBound bound;
  return bound;
}

}  // namespace quorvel::workspace
