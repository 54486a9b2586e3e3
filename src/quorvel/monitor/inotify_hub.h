// The one inotify instance of the process and the one thread that reads it,
// shared by every InotifyWatcher: a service with a thousand open shows holds
// one instance (the kernel's limit of instances is per user, and low), one
// reader thread and a handful of descriptors, however many shows it watches.
//
// Each watcher keeps its own table of watches and interests; the hub only
// knows which watchers hold each watch descriptor. inotify keeps one watch per
// inode and instance, so two watchers watching one folder share its
// descriptor: the hub removes it from the kernel only when the last of them
// lets it go, and hands every event of it to each of them.
//
// The reader thread works in passes: it reads what the kernel queued, hands
// each event to the watchers of its descriptor (an overflow of the queue to
// all), then ends the pass of each watcher that got something, asked for a
// pass (wake()), waits for the second half of a move, or may use a watch that
// was freed. Watchers are called one at a time, with no lock of the hub's
// held but the one that keeps them from being detached meanwhile.
//
// The hub lives while a watcher holds it (shared()); the last one to go closes
// the instance and joins the thread. Every descriptor is close-on-exec.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quorvel/monitor/watch_event.h"

namespace quorvel::monitor {

class InotifyHub {
 public:
  // A watcher as the reader thread sees it. Every call comes from the reader
  // thread, between attach() and detach().
  class Client {
   public:
    virtual void on_event(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name) = 0;
    virtual void on_overflow() = 0;
    virtual void on_mounts_changed() = 0;
    // The end of a pass: what the events gave is handed out. `move_due`: the
    // second half of a move that is waited for is overdue; `freed`: a kernel
    // watch went since the last pass (the limit may have room again).
    virtual void finish_pass(bool move_due, bool freed) = 0;
    // Whether the first half of a move waits for its second.
    virtual bool move_pending() const = 0;

   protected:
    virtual ~Client() = default;
  };

  // The hub of the process, made when none runs.
  static std::expected<std::shared_ptr<InotifyHub>, WatchError> shared();

  ~InotifyHub();
  InotifyHub(const InotifyHub&) = delete;
  InotifyHub& operator=(const InotifyHub&) = delete;

  void attach(Client* client);
  // Lets the client's watches go; no call reaches it once this returns. Not
  // from the reader thread.
  void detach(Client* client);

  // inotify_add_watch for the client: the descriptor, or errno.
  std::expected<int, int> add_watch(Client* client, const std::filesystem::path& path, std::uint32_t mask);
  // The client lets the descriptor go; the kernel's watch goes with the last
  // client. True when it went.
  bool remove_watch(Client* client, int wd);

  // Asks for a pass that ends the client's (soon, from the reader thread).
  void wake(Client* client);

 private:
  InotifyHub(int inotify_fd, int wake_fd, int mounts_fd);

  void run();
  void signal();

  const int inotify_fd_;
  const int wake_fd_;
  const int mounts_fd_;  // /proc/self/mountinfo (polled), or -1

  // Held by the reader thread through each pass, and by detach().
  std::mutex dispatch_;
  // Guards what follows (and moving_ against detach(), see there).
  mutable std::mutex mutex_;
  std::unordered_map<int, std::vector<Client*>> holders_;  // by watch descriptor
  std::set<Client*> clients_;
  std::set<Client*> woken_;
  bool freed_ = false;

  // Since when each client's move half waits: changed by the reader thread
  // in its passes and by detach() (each with dispatch_ held), read by the
  // reader between passes with mutex_ held.
  std::map<Client*, std::chrono::steady_clock::time_point> moving_;

  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace quorvel::monitor
