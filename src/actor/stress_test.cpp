// Threads other than the loop's upgrade weak addresses, post, and drop their
// strong copies while the actor's owner lets it go, or the actor stops or
// restarts itself. Whatever the interleaving, every post that was accepted is
// handled exactly once (only an actor that stops itself drops what was queued
// behind its stop), the actor stops once at the end, and no weak address
// upgrades after that. Meant for the thread and address sanitizers.
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "actor/actor.h"
#include "actor/sync_actor.h"

namespace actor {
namespace {

struct Add {};
struct Quit {};
struct Flush {  // answered once every message before it was handled
  std::promise<void> done;
};

// What the actors counted; written on their own threads, read once they ended.
struct Tally {
  long handled = 0;
  int stopped = 0;
  std::promise<long> ended;  // the count, once the actor is destroyed
};

class Counter : public Actor<Counter> {
 public:
  explicit Counter(std::shared_ptr<Tally> tally) : tally_(std::move(tally)) {}
  Counter(Counter&&) noexcept = default;
  ~Counter() {
    if (tally_) tally_->ended.set_value(tally_->handled);
  }
  void stopped() { ++tally_->stopped; }
  void handle(Add) { ++tally_->handled; }
  void handle(Quit) { stop(); }
  void handle(Flush m) { m.done.set_value(); }

 private:
  std::shared_ptr<Tally> tally_;
};

class SyncCounter : public SyncActor<SyncCounter> {
 public:
  explicit SyncCounter(std::shared_ptr<Tally> tally) : tally_(std::move(tally)) {}
  SyncCounter(SyncCounter&&) = delete;
  ~SyncCounter() { tally_->ended.set_value(tally_->handled); }
  void handle(Add) { ++tally_->handled; }

 private:
  std::shared_ptr<Tally> tally_;
};

enum class Midway { OwnerLetsGo, ActorStops, ActorRestarts };

struct StressCase {
  const char* name;
  Midway midway;
  int stops;  // stopped() calls in all
  bool all_handled;
};
// Shown by its name, also in the test's listing.
void PrintTo(const StressCase& c, std::ostream* out) { *out << c.name; }

class StressTest : public ::testing::TestWithParam<StressCase> {};

TEST_P(StressTest, AcceptedPostsAreHandledOnceAndTheActorEndsOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  const StressCase& c = GetParam();

  asio::io_context io;
  auto tally = std::make_shared<Tally>();
  auto sync_tally = std::make_shared<Tally>();
  std::future<long> ended = tally->ended.get_future();
  std::future<long> sync_ended = sync_tally->ended.get_future();

  std::optional<Address<Counter>> owner =
      c.midway == Midway::ActorRestarts ? start_supervised<Counter>(io.get_executor(), tally)
                                        : start<Counter>(io.get_executor(), tally);
  auto sync_store = start_sync<SyncCounter>(io.get_executor(), [t = sync_tally] { return SyncCounter(t); });
  ASSERT_TRUE(sync_store.has_value());
  std::optional<Address<SyncCounter>> sync_owner = std::move(*sync_store);
  WeakAddress<Counter> weak = owner->downgrade();
  WeakRecipient<Add> sync_weak = sync_owner->downgrade();
  std::thread loop([&io] { io.run(); });  // returns when no actor is left

  std::atomic<int> rounds{0};
  std::vector<long> accepted(kThreads, 0);
  std::vector<long> sync_accepted(kThreads, 0);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (std::optional<Address<Counter>> strong = weak.upgrade()) {
          Address<Counter> copy = *strong;  // one more holder to drop here
          strong.reset();
          if (copy.post(Add{})) ++accepted[t];
        }
        if (std::optional<Recipient<Add>> strong = sync_weak.upgrade()) {
          if (strong->post(Add{})) ++sync_accepted[t];
        }
        rounds.fetch_add(1);
      }
    });
  }
  while (rounds.load() < kThreads * kRounds / 2) std::this_thread::yield();
  switch (c.midway) {
    case Midway::OwnerLetsGo: owner.reset(); break;
    case Midway::ActorStops:
    case Midway::ActorRestarts: EXPECT_TRUE(owner->post(Quit{})); break;
  }
  sync_owner.reset();
  for (auto& p : posters) p.join();
  if (owner) {
    // A restart needs an address to be held: the owner waits for it. (A flush
    // dropped by an actor that stopped for good is ready all the same.)
    Flush flush;
    std::future<void> flushed = flush.done.get_future();
    (void)owner->post(std::move(flush));
    flushed.wait();
    owner.reset();
  }

  long expected = 0;
  long sync_expected = 0;
  for (int t = 0; t < kThreads; ++t) {
    expected += accepted[t];
    sync_expected += sync_accepted[t];
  }
  if (c.all_handled) {
    EXPECT_EQ(ended.get(), expected);
  } else {
    EXPECT_LE(ended.get(), expected);
  }
  EXPECT_EQ(sync_ended.get(), sync_expected);
  loop.join();
  EXPECT_EQ(tally->stopped, c.stops);
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_FALSE(sync_weak.upgrade().has_value());
  EXPECT_GT(expected, 0);
}

INSTANTIATE_TEST_SUITE_P(Midways, StressTest,
                         ::testing::Values(StressCase{"OwnerLetsGo", Midway::OwnerLetsGo, 1, true},
                                           StressCase{"ActorStops", Midway::ActorStops, 1, false},
                                           StressCase{"ActorRestarts", Midway::ActorRestarts, 2, true}),
                         [](const ::testing::TestParamInfo<StressCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace actor
