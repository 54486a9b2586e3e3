/*
 * Tests SerialLanes with jobs held up on a promise the test releases. Jobs of one key must run in
 * order and one at a time while another key's lane blocks. Two lanes made ready together must each
 * get a thread. close() must drop waiting jobs and wait for the running one. Each test releases
 * its blocked job before closing, and closes its lanes before the SerialLanes is destroyed.
 */
#include "quorvel/monitor/serial_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::monitor {
namespace {

using namespace std::chrono_literals;

TEST(SerialLanesTest, OneLaneRunsInOrderWhileABlockedLaneHoldsOnlyItself) {
  SerialLanes lanes;
  int blocked_key = 0, free_key = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocked_ran_second{false};
  // The shared_future is copied into the job, so the job can wait on it on its own thread.
  lanes.post(&blocked_key, [released] { released.wait(); });
  lanes.post(&blocked_key, [&] { blocked_ran_second = true; });

  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 100; ++i)
    lanes.post(&free_key, [&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      if (i == 99) done.set_value();
    });
  // The free lane's hundred jobs must all finish while the blocked lane still holds its thread.
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready) << "the free lane waited for the blocked one";
  {
    std::lock_guard lock(mutex);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  }
  // Still false: the second job waits behind the first, which has not returned.
  EXPECT_FALSE(blocked_ran_second) << "a lane's jobs run one at a time";
  // Released before close, which would otherwise wait forever for the running job.
  release.set_value();
  lanes.close(&blocked_key);
  lanes.close(&free_key);
}

// Two lanes made ready at once while one thread is idle: the thread takes one
// lane, which blocks, and the other lane gets a thread of its own.
TEST(SerialLanesTest, LanesMadeReadyTogetherEachGetAThread) {
  // Repeated because the failure depends on which lane the idle thread takes first.
  for (int round = 0; round < 20; ++round) {
    SerialLanes lanes;
    int warm_key = 0, blocked_key = 0, free_key = 0;
    std::promise<void> warmed;
    lanes.post(&warm_key, [&] { warmed.set_value(); });
    warmed.get_future().wait();
    // Leaves exactly one idle thread. Posting blocked makes one lane ready with one idle thread,
    // so only a wake-up is sent. Posting free then either makes two ready with one idle, or one
    // ready with none idle if the thread already took a lane. Both cases must start a new thread.
    std::this_thread::sleep_for(2ms);  // the thread is idle again

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> ran;
    // Whichever lane the idle thread takes, the other one must still run.
    lanes.post(&blocked_key, [released] { released.wait(); });
    lanes.post(&free_key, [&] { ran.set_value(); });
    // The result is stored before release, so release happens even when the wait failed; otherwise
    // closing the blocked lane would hang.
    const bool free_ran = ran.get_future().wait_for(10s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(free_ran) << "round " << round << ": a ready lane waited for a thread that blocks";
    lanes.close(&blocked_key);
    lanes.close(&free_key);
    lanes.close(&warm_key);
  }
}

TEST(SerialLanesTest, CloseDropsWhatWaitsAndWaitsForWhatRuns) {
  SerialLanes lanes;
  int key = 0;
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_done{false}, second_ran{false};
  lanes.post(&key, [&, released] {
    started.set_value();
    released.wait();
    first_done = true;
  });
  lanes.post(&key, [&] { second_ran = true; });
  started.get_future().wait();
  // close blocks until the running job returns, so it runs on another thread.
  auto closing = std::async(std::launch::async, [&] { lanes.close(&key); });
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout) << "close waits for the running job";
  release.set_value();
  closing.get();
  EXPECT_TRUE(first_done);
  EXPECT_FALSE(second_ran);
  // close erased the lane, so this post starts a fresh lane; whether its job runs before the next
  // close is not checked.
  lanes.post(&key, [&] { second_ran = true; });  // a closed lane opens again
  lanes.close(&key);
}

}  // namespace
}  // namespace quorvel::monitor
