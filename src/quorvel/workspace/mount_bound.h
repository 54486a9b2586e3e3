// File work of the workspaces off the event loop, with a bound per mount.
//
// A call on a share that hangs does not return until the share answers, and
// cannot be interrupted. Each job runs on the blocking pool (actor/blocking.h),
// at most kPerMount jobs of one mount at a time; the others wait, on the loop
// and without a thread, in the order they came. A share that hangs so holds at
// most kPerMount threads of the pool, and work on other mounts never waits for
// it. The mount of a path is found in the mount table alone
// (monitor/file_system_kind.h), without touching the path.
//
//   auto canonical = [path] { return helper_common::canonicalize(path); };
//   auto done = co_await run_on_mount(path, std::move(canonical));   // expected<R, TaskError>
//
// Call it from the event loop only.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "actor/blocking.h"
#include "actor/errors.h"

namespace quorvel::workspace {

class MountBound {
 public:
  static constexpr std::size_t kPerMount = 2;

  // Holds one of a mount's places while it lives.
  class Place {
   public:
    Place(MountBound* bound, std::string key) : bound_(bound), key_(std::move(key)) {}
    Place(Place&& other) noexcept : bound_(std::exchange(other.bound_, nullptr)), key_(std::move(other.key_)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (bound_) bound_->release(key_);
    }

   private:
    MountBound* bound_;
    std::string key_;
  };

  // Waits for a place of the mount that holds `path`.
  asio::awaitable<Place> enter(const std::filesystem::path& path);

 private:
  struct Mount {
    std::size_t running = 0;
    std::deque<std::shared_ptr<asio::steady_timer>> waiting;
  };
  void release(const std::string& key);

  std::map<std::string, Mount> mounts_;
};

// The process's bound.
MountBound& mount_bound();

// Runs `fn` on the blocking pool within the bound of the mount of `path`.
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, actor::TaskError>> run_on_mount(std::filesystem::path path, F fn) {
  MountBound::Place place = co_await mount_bound().enter(path);
  co_return co_await actor::run_blocking(std::move(fn));
}

}  // namespace quorvel::workspace
