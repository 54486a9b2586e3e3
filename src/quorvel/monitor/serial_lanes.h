// Work run in lanes: jobs posted under one key run one at a time, in the
// order posted, on a thread of a small pool; jobs of different keys run side
// by side. A job that blocks (a file-system call on a share that hangs) holds
// its own lane and one thread, and no other lane waits for it.
//
// Threads are made on demand, up to `max_threads`, and kept while idle; at
// the limit, lanes with work wait for a thread in the order their work came.
//
//   SerialLanes lanes;
//   lanes.post(watcher, [watcher] { watcher->pass(); });
//   lanes.close(watcher);   // drops its waiting jobs, waits for its running one
//
// Destroying it drops every waiting job and joins the threads: close every
// lane whose jobs may still run first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quorvel::monitor {

class SerialLanes {
 public:
  using Key = const void*;
  static constexpr std::size_t kMaxThreads = 256;

  explicit SerialLanes(std::size_t max_threads = kMaxThreads) : max_threads_(max_threads) {}
  ~SerialLanes();
  SerialLanes(const SerialLanes&) = delete;
  SerialLanes& operator=(const SerialLanes&) = delete;

  // Queues a job on the key's lane. A job that could not get a thread (none
  // could be made) runs once another thread is free.
  void post(Key key, std::move_only_function<void()> job);

  // Drops the key's waiting jobs and waits until its running job, if any, has
  // returned. Not from a job of that lane.
  void close(Key key);

 private:
  struct Lane {
    std::deque<std::move_only_function<void()>> jobs;
    bool queued = false;   // in ready_ or running
    bool running = false;
  };

  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable lane_done_;
  std::unordered_map<Key, Lane> lanes_;
  std::deque<Key> ready_;  // lanes with jobs and no thread yet
  std::list<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quorvel::monitor
