// Helpers for the runtime's tests: running the loop until it is idle, and a
// gate that holds a handler until the test opens it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace actor::testing {

// Runs every handler that is ready, and those they make ready, until none is.
inline void run_idle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// A gate that coroutines wait at until it is opened; no clock is involved.
// It must be destroyed before its io_context.
class Gate {
 public:
  explicit Gate(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    if (open_) co_return;
    try {
      co_await timer_.async_wait(asio::use_awaitable);
    } catch (...) {
      // opened (the wait is cancelled)
    }
  }
  void open() {
    open_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool open_ = false;
};

// Runs `body` as a detached coroutine on the loop.
inline void spawn(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  asio::co_spawn(io, [body = std::move(body)]() -> asio::awaitable<void> { co_await body(); },
                 asio::detached);
}

}  // namespace actor::testing
