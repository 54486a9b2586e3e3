// Lifetimes at the edges: an actor that lets go of its own last address or
// posts to itself, and the teardown of the event loop while other threads
// still post, synchronous actors and blocking work still run, and contexts
// were never started.
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "actor/actor.h"
#include "actor/blocking.h"
#include "actor/sync_actor.h"
#include "actor/test_util.h"

namespace actor {
namespace {

using testing::run_idle;

struct Journal {
  std::vector<std::string> events;
  int destroyed = 0;
};

struct Forget {};  // the actor drops the address it holds of itself
struct Again {     // the actor posts to itself `n` more times
  int n;
};
struct Ping {
  using Reply = int;
};

class Selfish : public Actor<Selfish> {
 public:
  explicit Selfish(std::shared_ptr<Journal> journal, Address<Selfish> me = {})
      : journal_(std::move(journal)), me_(std::move(me)) {}
  Selfish(Selfish&&) noexcept = default;
  ~Selfish() {
    if (journal_) ++journal_->destroyed;
  }
  void started() { me_ = self(); }
  void stopped() { journal_->events.push_back("stopped"); }
  void handle(Forget) {
    journal_->events.push_back("forget");
    me_ = Address<Selfish>();  // possibly the last strong address
  }
  void handle(Again m) {
    journal_->events.push_back("again " + std::to_string(m.n));
    if (m.n > 0) {
      EXPECT_TRUE(self().post(Again{m.n - 1}));
    }
  }
  int handle(Ping) {
    journal_->events.push_back("ping");
    return 1;
  }

 private:
  std::shared_ptr<Journal> journal_;
  Address<Selfish> me_;
};

// The handler drops the last address while messages are still queued: they
// are handled, then the actor stops.
TEST(LifetimeTest, ActorThatDropsItsLastAddressFinishesItsMailbox) {
  asio::io_context io;
  auto journal = std::make_shared<Journal>();
  std::optional<Result<int>> ping;
  {
    Address<Selfish> selfish = start<Selfish>(io.get_executor(), journal);
    run_idle(io);  // started(): it now holds itself
    ASSERT_TRUE(selfish.post(Forget{}));
    asio::co_spawn(io, selfish.send(Ping{}), [&](std::exception_ptr, Result<int> r) { ping = r; });
    ASSERT_TRUE(selfish.post(Again{2}));
  }
  run_idle(io);
  EXPECT_EQ(journal->events,
            (std::vector<std::string>{"forget", "ping", "again 2", "again 1", "again 0", "stopped"}));
  EXPECT_EQ(ping, Result<int>(1));
  EXPECT_EQ(journal->destroyed, 1);
}

// An actor that keeps its own mailbox full does not keep the rest of the
// loop waiting: other handlers run between its turns.
TEST(LifetimeTest, ActorThatFeedsItselfLetsOthersRun) {
  constexpr int kLimit = 1'000'000;  // ends the test even if no one else runs
  struct Spinner : Actor<Spinner> {
    struct Spin {};
    Spinner(const bool* halt, int* spins) : halt_(halt), spins_(spins) {}
    void handle(Spin) {
      if (!*halt_ && ++*spins_ < kLimit) {
        EXPECT_TRUE(self().post(Spin{}));
      }
    }
    const bool* halt_;
    int* spins_;
  };
  asio::io_context io;
  bool halt = false;
  int spins = 0;
  Address<Spinner> spinner = start<Spinner>(io.get_executor(), &halt, &spins);
  ASSERT_TRUE(spinner.post(Spinner::Spin{}));
  asio::post(io, [&halt] { halt = true; });
  run_idle(io);
  EXPECT_TRUE(halt);
  EXPECT_LT(spins, 1000);
}

// An actor whose loop never ran before the teardown (here one that holds
// its own address from the start) is closed and destroyed all the same.
TEST(LifetimeTest, TeardownClosesActorsThatNeverRan) {
  auto journal = std::make_shared<Journal>();
  Address<Selfish> kept;
  {
    asio::io_context io;
    Context<Selfish> context(io.get_executor());
    Address<Selfish> me = context.address();
    kept = context.start(journal, std::move(me));
  }
  EXPECT_FALSE(kept.post(Ping{}));
  EXPECT_FALSE(kept.connected());
  EXPECT_EQ(journal->destroyed, 1);
  EXPECT_TRUE(journal->events.empty());
}

// Tearing the loop down while another thread keeps posting: the posts fail
// once the actor is gone, and nothing reaches the destroyed loop.
TEST(LifetimeTest, TeardownWhileAnotherThreadPosts) {
  auto journal = std::make_shared<Journal>();
  std::atomic<bool> first_post{false};
  std::thread poster;
  {
    asio::io_context io;
    Address<Selfish> selfish = start<Selfish>(io.get_executor(), journal);
    run_idle(io);
    poster = std::thread([address = selfish, &first_post] {
      while (address.post(Ping{})) first_post.store(true);
    });
    while (!first_post.load()) std::this_thread::yield();
  }
  poster.join();  // ended: its post failed
  EXPECT_EQ(journal->destroyed, 1);
  // No hook runs in teardown.
  EXPECT_EQ(std::count(journal->events.begin(), journal->events.end(), "stopped"), 0);
}

struct Block {
  std::shared_future<void> until;
};

class Store : public SyncActor<Store> {
 public:
  explicit Store(std::shared_ptr<std::atomic<int>> handled) : handled_(std::move(handled)) {}
  Store(Store&&) = delete;
  void handle(Block m) { m.until.wait(); }
  int handle(Ping) {
    ++*handled_;
    return 1;
  }

 private:
  std::shared_ptr<std::atomic<int>> handled_;
};

// Counts the coroutines that ended, however they ended.
struct OnExit {
  std::atomic<int>* ended;
  ~OnExit() { ended->fetch_add(1); }
};

// The loop goes while a synchronous actor is handling a request and more
// wait behind it, blocking work is running, and a context that was never
// started waits in the loop's queue: every waiting coroutine is dropped, the
// actor's thread drops the abandoned requests and is joined, and the blocking
// work still running finishes on its own.
TEST(LifetimeTest, TeardownWithWorkInFlightOnOtherThreads) {
  auto handled = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocking_started;
  std::atomic<int> ended{0};
  int resumed = 0;
  std::thread releaser;
  {
    asio::io_context io;
    auto store = start_sync<Store>(io.get_executor(), [handled] { return Store(handled); });
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->post(Block{released}));
    for (int i = 0; i < 3; ++i) {
      testing::spawn(io, [&]() -> asio::awaitable<void> {
        OnExit on_exit{&ended};
        Result<int> r = co_await store->send(Ping{});
        ++resumed;
        EXPECT_TRUE(r.has_value());
      });
    }
    testing::spawn(io, [&]() -> asio::awaitable<void> {
      OnExit on_exit{&ended};
      auto work = [&blocking_started, released] {
        blocking_started.set_value();
        released.wait();
        return 1;
      };
      co_await run_blocking(std::move(work));
      ++resumed;
    });
    run_idle(io);
    auto unstarted = std::make_unique<Context<Selfish>>(io.get_executor());
    ASSERT_TRUE(unstarted->address().post(Again{1}));
    asio::post(io, [context = std::move(unstarted)] {});  // never runs
    blocking_started.get_future().wait();
    // The store's thread is let go in the middle of the teardown, once the
    // waiting coroutines are gone: the teardown joins that thread.
    releaser = std::thread([&] {
      while (ended.load() < 4) std::this_thread::yield();
      release.set_value();
    });
  }
  releaser.join();
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(handled->load(), 0);  // abandoned with their coroutines
}

// A context kept past the loop's teardown starts nothing: its actor is
// destroyed unstarted and its mailbox stays closed.
TEST(LifetimeTest, ContextStartedAfterTeardownStaysClosed) {
  auto journal = std::make_shared<Journal>();
  std::optional<Context<Selfish>> context;
  {
    asio::io_context io;
    context.emplace(io.get_executor());
  }
  Address<Selfish> selfish = context->start(journal);
  EXPECT_FALSE(selfish.connected());
  EXPECT_FALSE(selfish.post(Ping{}));
  EXPECT_EQ(journal->destroyed, 1);
  EXPECT_TRUE(journal->events.empty());
}

}  // namespace
}  // namespace actor
