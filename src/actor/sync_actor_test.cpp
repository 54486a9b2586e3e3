/*
 * Tests an actor whose handlers run on a thread of its own, started by start_sync, while the
 * replies resume coroutines on an io_context. Store writes into a Shared object that the test also
 * holds: the thread that built it, the texts it handled, and a promise fulfilled by its
 * destructor. From that state the tests can check threads, order and teardown from outside. A
 * Block message parks the actor's thread on a future the test fulfils, so later messages queue up
 * behind it. Each test drives the loop with io.run or run_idle and reads the shared state once the
 * actor's work is done.
 */
#include "actor/sync_actor.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "actor/actor.h"
#include "actor/test_util.h"

namespace actor {
namespace {

using testing::run_idle;

// Held by shared_ptr in both the test and the Store, so it outlives the actor; waiting on
// destroyed's future tells the test that ~Store has run.
struct Shared {
  std::thread::id built_on;
  std::vector<std::string> handled;  // written by the actor's thread only
  std::promise<void> destroyed;
};

struct Block {  // the thread waits until the test lets it go
  std::shared_future<void> until;
};
struct Record {
  using Reply = std::thread::id;  // the handling thread
  explicit Record(std::string t) : text(std::move(t)) {}
  std::string text;
};
struct Fail {
  using Reply = int;
};
struct Add {
  int n;
};
struct Total {
  using Reply = long;
};

class Store : public SyncActor<Store> {
 public:
  explicit Store(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    // Records the thread that runs the factory; the first test expects handlers to run on this
    // same thread, not the test's.
    shared_->built_on = std::this_thread::get_id();
  }
  // With no move constructor, the factory's `return Store(s)` can only build the Store in place
  // from the prvalue.
  Store(Store&&) = delete;
  ~Store() { shared_->destroyed.set_value(); }

  void handle(Block m) { m.until.wait(); }
  std::thread::id handle(Record m) {
    shared_->handled.push_back(m.text);
    return std::this_thread::get_id();
  }
  // A handler that throws; the first test expects the sender to receive MailboxError::Closed
  // rather than an int.
  int handle(Fail) { throw std::runtime_error("broken store"); }
  void handle(Add m) { total_ += m.n; }
  long handle(Total) { return total_; }

 private:
  std::shared_ptr<Shared> shared_;
  long total_ = 0;
};

class SyncActorTest : public ::testing::Test {
 protected:
  Address<Store> start_store() {
    // The factory copies the shared pointer into its capture, so every Store built from it writes
    // to this fixture's Shared.
    auto store = start_sync<Store>(io.get_executor(), [s = shared] { return Store(s); });
    EXPECT_TRUE(store.has_value());
    return std::move(*store);
  }

  asio::io_context io;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

TEST_F(SyncActorTest, HandlesOnItsThreadAndRepliesOnTheLoop) {
  Address<Store> store = start_store();
  std::vector<std::thread::id> handled_on;
  std::vector<std::thread::id> resumed_on;
  testing::spawn(io, [&]() -> asio::awaitable<void> {
    for (const char* text : {"one", "two"}) {
      Record message{text};
      // Each send suspends the coroutine until the actor's thread has handled the Record and the
      // reply is back on the loop.
      Result<std::thread::id> r = co_await store.send(std::move(message));
      handled_on.push_back(r.value());
      resumed_on.push_back(std::this_thread::get_id());
    }
    Result<int> failed = co_await store.send(Fail{});
    // After the Fail handler threw, this send completes with Closed instead of a value.
    EXPECT_EQ(failed, Result<int>(std::unexpected(MailboxError::Closed)));
  });
  io.run();  // returns once the replies from the other thread are in
  EXPECT_EQ(shared->handled, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(handled_on.size(), 2u);
  // The handler ran on the thread where the Store was built, which is not the thread running this
  // test.
  EXPECT_EQ(handled_on[0], shared->built_on);
  EXPECT_NE(handled_on[0], std::this_thread::get_id());
  // The coroutine resumed on the test's thread, which is the one running io.run.
  EXPECT_EQ(resumed_on[1], std::this_thread::get_id());
}

// When the last address goes, the queued messages are still taken in turn:
// those whose sender waits are handled, an abandoned request is dropped.
TEST_F(SyncActorTest, DrainsItsQueueWhenTheLastAddressGoes) {
  std::promise<void> release;
  std::optional<Result<std::thread::id>> kept;
  std::optional<Result<std::thread::id>> abandoned;
  asio::cancellation_signal cancel;
  WeakAddress<Store> weak;
  {
    Address<Store> store = start_store();
    weak = store.downgrade();
    // Block occupies the actor's thread, so kept, abandoned and posted all wait in its queue.
    ASSERT_TRUE(store.post(Block{release.get_future().share()}));
    asio::co_spawn(io, store.send(Record{"kept"}),
                   [&](std::exception_ptr, Result<std::thread::id> r) { kept = r; });
    asio::co_spawn(io, store.send(Record{"abandoned"}),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<std::thread::id> r) {
                     abandoned = r;
                   }));
    ASSERT_TRUE(store.post(Record{"posted"}));
    // Runs the two spawned sends until each has queued its request and is waiting for a reply.
    run_idle(io);
  }
  EXPECT_FALSE(weak.upgrade().has_value());  // no message can be added any more
  // Cancelled while still queued behind Block, so its sender no longer waits when the actor
  // reaches it.
  cancel.emit(asio::cancellation_type::terminal);
  release.set_value();
  io.run();
  // Blocks until ~Store has run, which happens only after the queue is drained.
  shared->destroyed.get_future().wait();
  run_idle(io);  // the loop joins the ended thread

  ASSERT_TRUE(kept.has_value() && kept->has_value());
  ASSERT_TRUE(abandoned.has_value());
  // The abandoned send completed, but with an error, and its Record never reached the handler.
  EXPECT_FALSE(abandoned->has_value());
  EXPECT_EQ(shared->handled, (std::vector<std::string>{"kept", "posted"}));
}

// Threads other than the loop's post to an actor on the loop and to one on
// its own thread, and make and drop addresses, while the loop runs.
TEST_F(SyncActorTest, PostingFromManyThreads) {
  // Runs on the loop (start), unlike Store, which has its own thread.
  struct Counter : Actor<Counter> {
    void handle(Add m) { total += m.n; }
    long handle(Total) { return total; }
    long total = 0;
  };
  Address<Store> store = start_store();
  Address<Counter> counter = start<Counter>(io.get_executor());
  WeakAddress<Counter> weak_counter = counter.downgrade();
  std::thread loop([this] { io.run(); });  // runs while an actor on it lives

  constexpr int kThreads = 4;
  constexpr int kPosts = 2000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 1; i <= kPosts; ++i) {
        EXPECT_TRUE(store.post(Add{i}));
        // Each upgrade makes a temporary Address that is dropped at the end of the if, exercising
        // address counting from several threads.
        if (auto c = weak_counter.upgrade()) {
          EXPECT_TRUE(c->post(Add{i}));
        }
      }
    });
  }
  for (auto& p : posters) p.join();

  std::promise<std::pair<long, long>> totals;
  // Posting puts the spawn on the loop's thread, which is running io in `loop`, rather than
  // starting it from this thread.
  asio::post(io, [&] {
    testing::spawn(io, [&]() -> asio::awaitable<void> {
      Result<long> in_store = co_await store.send(Total{});
      Result<long> in_counter = co_await counter.send(Total{});
      totals.set_value({in_store.value_or(-1), in_counter.value_or(-1)});
      // The living actors keep io.run from returning by itself, so stopping it is what lets
      // loop.join finish.
      io.stop();
    });
  });
  // Blocks this thread until the coroutine on the loop has both totals.
  auto [in_store, in_counter] = totals.get_future().get();
  loop.join();
  // Each poster adds 1..2000, which is 2000*2001/2 = 2001000; four posters give 8004000 in each
  // actor.
  constexpr long kExpected = long{kThreads} * kPosts * (kPosts + 1) / 2;
  EXPECT_EQ(in_store, kExpected);
  EXPECT_EQ(in_counter, kExpected);
}

TEST_F(SyncActorTest, TeardownClosesTheActorAndJoinsItsThread) {
  std::promise<void> release;
  std::optional<Result<std::thread::id>> reply;
  {
    asio::io_context local;
    // The io_context is local, so the block's end tears down both the address and the loop with
    // the request still pending.
    auto store = start_sync<Store>(local.get_executor(), [s = shared] { return Store(s); });
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->post(Block{release.get_future().share()}));
    asio::co_spawn(local, store->send(Record{"queued"}),
                   [&](std::exception_ptr, Result<std::thread::id> r) { reply = r; });
    // Queues the Record send behind Block without running the loop any further.
    run_idle(local);
    // Lets Block return, so the actor's thread can finish when teardown joins it.
    release.set_value();
  }  // the address is still held: the teardown itself ends the thread
  // The Store is already gone when the block ends, without the test waiting, so the teardown
  // joined its thread.
  EXPECT_EQ(shared->destroyed.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The loop never ran after release, so the send's completion handler was never called.
  EXPECT_FALSE(reply.has_value());
}

}  // namespace
}  // namespace actor
