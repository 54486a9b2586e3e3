#include "quorvel/monitor/serial_lanes.h"

#include <system_error>
#include <utility>

namespace quorvel::monitor {

SerialLanes::~SerialLanes() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    lanes_.clear();
    ready_.clear();
    threads = std::move(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads)
    if (thread.joinable()) thread.join();
}

void SerialLanes::post(Key key, std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  Lane& lane = lanes_[key];
  lane.jobs.push_back(std::move(job));
  if (lane.queued) return;
  lane.queued = true;
  ready_.push_back(key);
  // Every ready lane needs an idle thread of its own: an idle thread that has
  // been woken but has not yet taken its lane still counts as idle, and the
  // lane it takes may block for as long as a share hangs.
  if (ready_.size() <= idle_ || threads_.size() >= max_threads_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // No thread now: the lane waits for one that is free.
  }
}

void SerialLanes::close(Key key) {
  std::unique_lock lock(mutex_);
  auto found = lanes_.find(key);
  if (found == lanes_.end()) return;
  found->second.jobs.clear();
  lane_done_.wait(lock, [&] {
    auto it = lanes_.find(key);
    return it == lanes_.end() || !it->second.running;
  });
  if (auto it = lanes_.find(key); it != lanes_.end()) {
    std::erase(ready_, key);
    lanes_.erase(it);
  }
}

void SerialLanes::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    --idle_;
    if (stopping_) return;
    const Key key = ready_.front();
    ready_.pop_front();
    auto found = lanes_.find(key);
    if (found == lanes_.end()) continue;
    found->second.running = true;
    for (;;) {
      auto lane = lanes_.find(key);
      if (lane == lanes_.end() || lane->second.jobs.empty()) break;
      std::move_only_function<void()> job = std::move(lane->second.jobs.front());
      lane->second.jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    if (auto lane = lanes_.find(key); lane != lanes_.end()) {
      lane->second.running = false;
      lane->second.queued = false;
    }
    lane_done_.notify_all();
  }
}

}  // namespace quorvel::monitor
