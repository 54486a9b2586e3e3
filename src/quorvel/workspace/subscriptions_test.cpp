/*
 * Exercises the Subscriptions registry with small Connection actors that record the uuid of each
 * notification they handle. Each test subscribes connections, notifies, then runs the loop until
 * idle so that posted notifications are handled before it checks what each connection saw and how
 * many entries the registry holds.
 */
#include "quorvel/workspace/subscriptions.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <asio/io_context.hpp>

#include "actor/actor.h"
#include "actor/test_util.h"

namespace quorvel::workspace {
namespace {

class Connection : public actor::Actor<Connection> {
 public:
  // The vector is owned by the test and declared before the connection's address, so it outlives
  // every handle call.
  explicit Connection(std::vector<std::string>* seen) : seen_(seen) {}
  void handle(Notification message) { seen_->push_back(message.state.uuid); }

 private:
  std::vector<std::string>* seen_;
};

// Only the uuid is checked; the scheduled state merely fills the variant.
Notification note(const char* uuid) { return Notification(proto::MediaReferenceState{uuid, proto::SnapshotScheduled{}}); }

class SubscriptionsTest : public ::testing::Test {
 protected:
  actor::Address<Connection> connection(std::vector<std::string>* seen) {
    return actor::start<Connection>(io.get_executor(), seen);
  }
  // Notify only posts, so nothing reaches a connection's vector until the loop runs its queued
  // handlers.
  void settle() { actor::testing::run_idle(io); }

  asio::io_context io;
  Subscriptions subscribers;
};

TEST_F(SubscriptionsTest, ASecondSubscribeOfOneConnectionKeepsOneEntry) {
  std::vector<std::string> seen;
  auto a = connection(&seen);
  EXPECT_TRUE(subscribers.subscribe(a));
  // The copy has the same mailbox identity, so try_emplace finds the live entry and subscribe
  // returns false.
  actor::Recipient<Notification> again = a;  // another recipient of the same connection
  EXPECT_FALSE(subscribers.subscribe(again));  // says that it changed nothing
  EXPECT_EQ(subscribers.size(), 1u);
  subscribers.notify(note("one"));
  settle();
  EXPECT_EQ(seen, std::vector<std::string>{"one"});
}

TEST_F(SubscriptionsTest, UnsubscribeOfAConnectionThatNeverSubscribedChangesNothing) {
  std::vector<std::string> seen_a, seen_b;
  auto a = connection(&seen_a);
  auto b = connection(&seen_b);
  subscribers.subscribe(a);
  // b's identity is not a key of the registry, so the lookup misses and nothing is erased.
  EXPECT_FALSE(subscribers.unsubscribe(b));
  EXPECT_EQ(subscribers.size(), 1u);
  EXPECT_TRUE(subscribers.unsubscribe(a));
  EXPECT_EQ(subscribers.size(), 0u);
  subscribers.notify(note("none"));
  settle();
  EXPECT_TRUE(seen_a.empty());
}

TEST_F(SubscriptionsTest, UnsubscribeThenSubscribeLeavesOneEntry) {
  std::vector<std::string> seen;
  auto a = connection(&seen);
  subscribers.subscribe(a);
  subscribers.unsubscribe(a);
  // Unsubscribe erased the entry, so this subscribe inserts it afresh rather than finding a
  // duplicate.
  subscribers.subscribe(a);
  EXPECT_EQ(subscribers.size(), 1u);
}

TEST_F(SubscriptionsTest, TwoConnectionsEachGetTheirOwnCopy) {
  std::vector<std::string> seen_a, seen_b;
  auto a = connection(&seen_a);
  auto b = connection(&seen_b);
  subscribers.subscribe(a);
  subscribers.subscribe(b);
  subscribers.notify(note("x"));
  subscribers.notify(note("y"));
  settle();
  EXPECT_EQ(seen_a, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(seen_b, (std::vector<std::string>{"x", "y"}));
}

TEST_F(SubscriptionsTest, AStoppedConnectionIsDroppedAtTheNextNotify) {
  std::vector<std::string> seen_a, seen_b;
  auto a = connection(&seen_a);
  std::optional<actor::Address<Connection>> b = connection(&seen_b);
  subscribers.subscribe(a);
  subscribers.subscribe(*b);
  settle();
  // The registry holds b only weakly, so its entry stays, and size reads two until notify's sweep
  // erases it.
  b.reset();  // its last address: the connection stops
  settle();
  EXPECT_EQ(subscribers.size(), 2u);
  subscribers.notify(note("after"));
  settle();
  EXPECT_EQ(subscribers.size(), 1u);
  EXPECT_EQ(seen_a, std::vector<std::string>{"after"});
  EXPECT_TRUE(seen_b.empty());

  // The sweep in notify has already dropped b, so live yields only a.
  std::vector<actor::Recipient<Notification>> live;
  subscribers.live(live);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id(), a.id());
}

}  // namespace
}  // namespace quorvel::workspace
