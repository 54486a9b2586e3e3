#include "actor/blocking.h"

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "actor/test_util.h"

namespace actor {
namespace {

TEST(BlockingTest, RunsOffTheLoopAndResumesOnIt) {
  asio::io_context io;
  std::optional<std::expected<std::thread::id, TaskError>> ran_on;
  std::optional<std::expected<void, TaskError>> done;
  std::optional<std::expected<int, TaskError>> failed;
  std::thread::id resumed_on;
  testing::spawn(io, [&]() -> asio::awaitable<void> {
    ran_on = co_await run_blocking([] { return std::this_thread::get_id(); });
    resumed_on = std::this_thread::get_id();
    done = co_await run_blocking([] {});
    failed = co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  });
  io.run();
  ASSERT_TRUE(ran_on && ran_on->has_value());
  EXPECT_NE(**ran_on, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_TRUE(done && done->has_value());
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, (std::expected<int, TaskError>(std::unexpected(TaskError::Failed))));
  EXPECT_EQ(fmt::format("{}", TaskError::Failed), "background task failed");
}

// A job that blocks does not hold up the jobs queued after it.
TEST(BlockingTest, JobsRunSideBySide) {
  asio::io_context io;
  std::promise<void> second_ran;
  std::optional<std::expected<void, TaskError>> first;
  std::optional<std::expected<void, TaskError>> second;
  auto wait_for_second = [ran = second_ran.get_future()]() mutable { ran.wait(); };
  auto signal_first = [&second_ran] { second_ran.set_value(); };
  testing::spawn(io, [&]() -> asio::awaitable<void> { first = co_await run_blocking(std::move(wait_for_second)); });
  testing::spawn(io, [&]() -> asio::awaitable<void> { second = co_await run_blocking(signal_first); });
  io.run();
  EXPECT_TRUE(first && first->has_value());
  EXPECT_TRUE(second && second->has_value());
}

// Work still running when the loop is torn down finishes on its own thread;
// its result is dropped and nothing reaches the destroyed loop.
TEST(BlockingTest, TeardownLeavesRunningWorkBehind) {
  std::promise<void> started;
  std::promise<void> release;
  std::promise<void> finished;
  bool resumed = false;
  {
    asio::io_context io;
    testing::spawn(io, [&]() -> asio::awaitable<void> {
      // Named first: g++ 12 mishandles a capturing lambda temporary in co_await.
      auto work = [&, until = release.get_future()]() mutable {
        started.set_value();
        until.wait();
        finished.set_value();
        return std::string("late");
      };
      co_await run_blocking(std::move(work));
      resumed = true;
    });
    testing::run_idle(io);
    started.get_future().wait();  // the work is running when the loop goes
  }
  release.set_value();
  finished.get_future().wait();
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace actor
