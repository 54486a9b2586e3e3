// The blocking pool: runs blocking work (file work, waiting on another
// system) off the event loop, and resumes the awaiting coroutine on its loop.
//
//   auto make = [dir] { return create_folder(dir); };   // named: see actor.h
//   std::expected<IoResult, actor::TaskError> made = co_await actor::run_blocking(std::move(make));
//
// The function's own errors travel in its return value; TaskError::Failed
// ("background task failed") means the function did not run to its end: it
// threw, or the runtime shut down first. The work cannot be interrupted:
// a coroutine that stops waiting leaves it running and its result is dropped.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "actor/detail/blocking_pool.h"
#include "actor/detail/core.h"
#include "actor/detail/hub.h"
#include "actor/errors.h"

namespace actor {

template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, TaskError>> run_blocking(F fn) {
  std::shared_ptr<detail::Hub> hub = detail::hub_of(co_await asio::this_coro::executor);
  auto state = std::make_shared<detail::ReplyState<R>>(hub);
  detail::Pending<R> pending(state);
  hub->blocking_pool().submit(
      [reply = detail::ReplySender<R>(state), fn = std::move(fn)]() mutable {
        if constexpr (std::is_void_v<R>) {
          std::invoke(fn);
          reply.send(std::monostate{});
        } else {
          reply.send(std::invoke(fn));
        }
      });
  co_await detail::suspend(*hub, state->parked(), [&state] { return state->done_locked(); });
  std::optional<detail::Value<R>> value = state->take();
  if (!value) co_return std::unexpected(TaskError::Failed);
  if constexpr (std::is_void_v<R>) {
    co_return std::expected<R, TaskError>{};
  } else {
    co_return std::expected<R, TaskError>(std::move(*value));
  }
}

}  // namespace actor
