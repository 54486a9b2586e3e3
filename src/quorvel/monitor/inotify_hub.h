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
// The reader thread works in passes: it reads what the kernel queued, sorts
// each event to the watchers of its descriptor (an overflow of the queue to
// all), and hands each watcher that got something, waits for the second half
// of a move, or may use a watch that was freed, a pass of its own. A watcher's
// passes run in its own lane
// (serial_lanes.h): one at a time and in order for that watcher, side by side
// across watchers, and never on the reader thread. The file-system calls of a
// pass (a stat, a new watch) may block for as long as a share hangs; they hold
// up that watcher alone, and no lock of the hub's is held meanwhile. The
// reader never waits for a watcher: the events a watcher has not taken yet are
// bounded by the kernel's own limit (fs.inotify.max_queued_events), past which
// that watcher alone gets an overflow of the queue, as it would from the
// kernel, and the events after it are dropped until it takes the overflow.
//
// The hub lives while a watcher holds it (shared()); the last one to go closes
// the instance and joins the thread. Every descriptor is close-on-exec.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quorvel/monitor/serial_lanes.h"
#include "quorvel/monitor/watch_event.h"

namespace quorvel::monitor {

class InotifyHub {
 public:
  // A watcher as the hub sees it. Every call comes from the watcher's lane,
  // one at a time, between attach() and detach().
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
  // Lets the client's watches go and drops its waiting passes and jobs; no
  // call reaches it once this returns (a pass under way is waited for). Not
  // from the client's lane.
  void detach(Client* client);

  // inotify_add_watch for the client: the descriptor, or errno. The call to
  // the kernel is made without the hub's lock.
  std::expected<int, int> add_watch(Client* client, const std::filesystem::path& path, std::uint32_t mask);
  // The client lets the descriptor go; the kernel's watch goes with the last
  // client. True when it went.
  bool remove_watch(Client* client, int wd);

  // Asks for a pass of the client's (soon, in its lane).
  void wake(Client* client);

 private:
  struct Event {
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name;
  };
  // What a pass hands one client.
  struct Pass {
    std::vector<Event> events;  // in the kernel's order; an overflow has wd -1
    bool mounts = false;
    bool move_due = false;
    bool freed = false;
  };

  InotifyHub(int inotify_fd, int wake_fd, int mounts_fd);

  void run();
  void signal();
  // Runs a pass in the client's lane, then notes whether a move half waits.
  void dispatch(Client* client, Pass pass);
  // The same with mutex_ held.
  void dispatch_locked(Client* client, Pass pass);
  void run_pass(Client* client, Pass& pass);

  const int inotify_fd_;
  const int wake_fd_;
  const int mounts_fd_;  // /proc/self/mountinfo (polled), or -1

  // Guards what follows.
  mutable std::mutex mutex_;
  std::unordered_map<int, std::vector<Client*>> holders_;  // by watch descriptor
  std::set<Client*> clients_;
  bool freed_ = false;
  // Since when each client's move half waits: set after each of its passes.
  std::map<Client*, std::chrono::steady_clock::time_point> moving_;
  // Each client's events handed out and not yet taken.
  struct Backlog {
    std::size_t events = 0;
    bool overflowed = false;  // an overflow is queued: events are dropped
  };
  std::unordered_map<Client*, Backlog> backlog_;
  const std::size_t max_backlog_;
  // Watches being added (their call runs without the lock), and the events
  // read meanwhile for descriptors no client holds yet: the descriptor a call
  // returns takes its own, at most max_backlog_ in all.
  std::size_t adding_ = 0;
  std::unordered_map<int, std::vector<Event>> unclaimed_;
  std::size_t unclaimed_events_ = 0;

  std::atomic<bool> stopping_{false};
  // Declared after what the lanes' jobs use, before the reader: the reader
  // stops first, then the lanes.
  SerialLanes lanes_;
  std::thread reader_;
};

}  // namespace quorvel::monitor
