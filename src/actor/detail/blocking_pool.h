// The threads on which blocking work runs (file work, waits on other
// systems). Threads are made on demand, up to a limit, and kept while idle.
//
// Stopping drops the jobs that have not started, joins the idle threads and
// detaches the busy ones: a job that is still running (one that blocks for the
// life of the program, say) cannot be interrupted, so its thread finishes on
// its own and its result is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace actor::detail {

class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 512;

  BlockingPool();
  ~BlockingPool();  // stops the pool
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job. A job that never runs (the pool stopped first, or no thread
  // could be made) is destroyed without being called.
  void submit(std::move_only_function<void()> job);
  void stop();

 private:
  struct Worker {
    std::thread thread;
    bool busy = false;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> jobs;
    std::list<Worker> workers;
    std::size_t idle = 0;
    bool stopping = false;
  };

  static void work(std::shared_ptr<State> state, Worker* self);

  std::shared_ptr<State> state_;
};

}  // namespace actor::detail
