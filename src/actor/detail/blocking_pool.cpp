#include "actor/detail/blocking_pool.h"

#include <system_error>
#include <utility>
#include <vector>

#include "zqlog/log.h"

namespace actor::detail {

BlockingPool::BlockingPool() : state_(std::make_shared<State>()) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::move_only_function<void()> unrun;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) {
      unrun = std::move(job);
    } else {
      state_->jobs.push_back(std::move(job));
      // Every queued job needs an idle thread of its own: a job may block for
      // as long as it likes, and must not hold up the ones queued after it.
      if (state_->jobs.size() <= state_->idle) {
        state_->wake.notify_one();
      } else if (state_->workers.size() < kMaxThreads) {
        Worker& worker = state_->workers.emplace_back();
        try {
          worker.thread = std::thread(&BlockingPool::work, state_, &worker);
        } catch (const std::system_error& e) {
          state_->workers.pop_back();
          ZQ_ERROR("actor::blocking", "Can't start a blocking-pool thread.", {"err", e.what()});
          if (state_->workers.empty()) {
            unrun = std::move(state_->jobs.back());
            state_->jobs.pop_back();
          }
        }
      }
    }
  }
  // `unrun` is destroyed here, outside the lock.
}

void BlockingPool::stop() {
  std::deque<std::move_only_function<void()>> dropped;
  std::vector<std::thread> idle;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    dropped.swap(state_->jobs);
    for (Worker& worker : state_->workers) {
      if (worker.busy) {
        worker.thread.detach();
      } else {
        idle.push_back(std::move(worker.thread));
      }
    }
  }
  state_->wake.notify_all();
  for (std::thread& thread : idle) thread.join();
}

void BlockingPool::work(std::shared_ptr<State> state, Worker* self) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
    --state->idle;
    if (state->stopping) return;
    std::move_only_function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    self->busy = true;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs report their own failures; nothing may escape a pool thread.
    }
    job = nullptr;
    lock.lock();
    self->busy = false;
  }
}

}  // namespace actor::detail
