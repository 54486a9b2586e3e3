/*
 * Keeps one Hub per execution context by registering it as an asio service, made lazily by hub_of.
 * Parked coroutines sit in an intrusive circular list behind a sentinel node: link appends, wake
 * unlinks one and posts it, and close drains them all. A synchronous actor's thread is adopted
 * into a map; finished posts a reap to the loop while the hub is open, and join_threads takes
 * whatever remains once the service is destroyed.
 */
#include "actor/detail/hub.h"

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

#include "actor/detail/blocking_pool.h"

namespace actor::detail {
namespace {

// Ties a hub to its io_context: the context shuts the hub down before it
// destroys its queued handlers, and joins the actors' threads when it goes.
class HubService final : public asio::execution_context::service {
 public:
  using key_type = HubService;
  static asio::execution_context::id id;

  explicit HubService(asio::execution_context& context) : service(context) {}
  ~HubService() override {
    if (hub_) hub_->join_threads();
  }

  std::shared_ptr<Hub> hub(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    // The first caller's executor becomes the hub's loop; later callers on the same context get
    // that same hub.
    if (!hub_) hub_ = std::make_shared<Hub>(executor);
    return hub_;
  }

 private:
  void shutdown() override {
    std::shared_ptr<Hub> hub;
    {
      std::lock_guard lock(mutex_);
      hub = hub_;
    }
    // The local copy keeps the hub alive, and close runs without the service mutex held.
    if (hub) hub->close();
  }

  std::mutex mutex_;
  std::shared_ptr<Hub> hub_;
};

asio::execution_context::id HubService::id;

}  // namespace

Hub::Hub(asio::any_io_executor loop)
    : loop_(std::move(loop)), pool_(std::make_unique<BlockingPool>()) {
  // An empty list is the sentinel pointing at itself, which is what close tests for.
  head_.prev = &head_;
  head_.next = &head_;
}

Hub::~Hub() = default;

void Hub::link(Parked& parked) noexcept {
  // Appends before the sentinel, so close drains parked coroutines oldest first.
  parked.prev = head_.prev;
  parked.next = &head_;
  head_.prev->next = &parked;
  head_.prev = &parked;
  parked.linked = true;
}

void Hub::wake(Parked& parked) {
  if (!parked.linked) return;
  parked.prev->next = parked.next;
  parked.next->prev = parked.prev;
  parked.prev = parked.next = nullptr;
  parked.linked = false;
  // Clearing linked makes a second wake, or close, skip this node.
  asio::post(parked.executor, std::move(parked.resume));
  parked.resume = nullptr;
}

void Hub::listen(std::weak_ptr<ShutdownListener> listener) {
  // Expired entries are pruned on each registration, so the vector does not keep growing with dead
  // listeners.
  std::erase_if(listeners_, [](const auto& l) { return l.expired(); });
  listeners_.push_back(std::move(listener));
}

void Hub::adopt_locked(std::thread thread) {
  std::lock_guard lock(threads_mutex_);
  auto id = thread.get_id();
  threads_.emplace(id, std::move(thread));
}

void Hub::finished(std::thread::id id) {
  std::lock_guard lock(mutex);
  // After close, nothing is posted; the thread stays in threads_ for join_threads.
  if (!open_) return;  // joined by join_threads when the context goes
  // The captured shared_ptr keeps the hub alive until reap runs.
  asio::post(loop_, [self = shared_from_this(), id] { self->reap(id); });
}

void Hub::reap(std::thread::id id) {
  std::thread thread;
  {
    std::lock_guard lock(threads_mutex_);
    auto it = threads_.find(id);
    // join_threads may already have taken and joined it.
    if (it == threads_.end()) return;
    thread = std::move(it->second);
    threads_.erase(it);
  }
  thread.join();  // the thread has done its last act; this returns at once
}

void Hub::close() {
  std::vector<std::move_only_function<void()>> parked;
  std::unordered_map<std::type_index, std::shared_ptr<void>> singletons;
  std::vector<std::shared_ptr<ShutdownListener>> listeners;
  {
    std::lock_guard lock(mutex);
    // Every piece is moved out under the lock and destroyed after it is released.
    open_ = false;
    while (head_.next != &head_) {
      Parked* p = head_.next;
      p->prev->next = p->next;
      p->next->prev = p->prev;
      p->prev = p->next = nullptr;
      p->linked = false;
      parked.push_back(std::move(p->resume));
    }
    for (auto& weak : listeners_) {
      if (auto listener = weak.lock()) {
        listener->on_shutdown_locked();
        listeners.push_back(std::move(listener));  // released outside the lock
      }
    }
    listeners_.clear();
    singletons.swap(singletons_);
  }
  // Destroying a parked handler unwinds its coroutine through the loop's own
  // queue, which the io_context destroys next.
  parked.clear();
  singletons.clear();
  listeners.clear();
  pool_->stop();
}

void Hub::join_threads() {
  std::unordered_map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    // Swapping, then joining outside the lock, keeps a concurrent reap from waiting on the joins.
    threads.swap(threads_);
  }
  for (auto& [id, thread] : threads) thread.join();
}

std::shared_ptr<Hub> hub_of(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
  return asio::use_service<HubService>(context).hub(executor);
}

}  // namespace actor::detail
