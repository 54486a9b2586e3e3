#include "actor/actor.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "actor/test_util.h"

namespace actor {
namespace {

using testing::Gate;
using testing::run_idle;

// What a test actor did, in order; shared with the test.
struct Journal {
  std::vector<std::string> handled;
  int started = 0;
  int stopped = 0;
  int destroyed = 0;
};

// Messages with members that own memory get a constructor: g++ 12 mishandles
// an aggregate temporary inside a co_await expression.
struct Note {
  explicit Note(std::string t) : text(std::move(t)) {}
  std::string text;
};
struct Echo {
  using Reply = std::string;
  explicit Echo(std::string t) : text(std::move(t)) {}
  std::string text;
};
struct Hold {  // the handler waits at the gate
  using Reply = int;
};
struct Finished {  // the result of a background task
  explicit Finished(std::string t) : text(std::move(t)) {}
  std::string text;
};
struct StartTask {
  Gate* gate;
};

class Recorder : public Actor<Recorder> {
 public:
  Recorder(std::shared_ptr<Journal> journal, Gate* gate) : journal_(std::move(journal)), gate_(gate) {}
  Recorder(Recorder&& other) noexcept = default;
  ~Recorder() {
    if (journal_) ++journal_->destroyed;
  }

  void started() { ++journal_->started; }
  void stopped() { ++journal_->stopped; }

  void handle(Note m) { journal_->handled.push_back(m.text); }
  std::string handle(Echo m) {
    journal_->handled.push_back("echo " + m.text);
    return m.text;
  }
  asio::awaitable<int> handle(Hold) {
    journal_->handled.push_back("hold");
    co_await gate_->wait();
    journal_->handled.push_back("held");
    co_return 7;
  }
  void handle(StartTask m) {
    spawn([](Gate* gate) -> asio::awaitable<Finished> {
      co_await gate->wait();
      co_return Finished{"task"};
    }(m.gate));
  }
  void handle(Finished m) { journal_->handled.push_back("finished " + m.text); }

 private:
  std::shared_ptr<Journal> journal_;
  Gate* gate_;
};

class ActorTest : public ::testing::Test {
 protected:
  Address<Recorder> start_recorder() { return start<Recorder>(io.get_executor(), journal, &gate); }

  asio::io_context io;
  Gate gate{io};
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
};

TEST_F(ActorTest, HandlesPostsAndRequestsInOrderAndStopsWhenUnaddressed) {
  std::optional<Result<std::string>> reply;
  {
    Address<Recorder> recorder = start_recorder();
    ASSERT_TRUE(recorder.post(Note{"a"}));
    // A request is queued in the call; awaiting it only waits for the reply.
    asio::co_spawn(io, recorder.send(Echo{"b"}),
                   [&](std::exception_ptr, Result<std::string> r) { reply = std::move(r); });
    ASSERT_TRUE(recorder.post(Note{"c"}));
    run_idle(io);
    EXPECT_EQ(journal->started, 1);
    EXPECT_EQ(journal->stopped, 0);
  }
  run_idle(io);
  EXPECT_EQ(journal->handled, (std::vector<std::string>{"a", "echo b", "c"}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, Result<std::string>("b"));
  EXPECT_EQ(journal->stopped, 1);
  EXPECT_EQ(journal->destroyed, 1);
}

// Actors are mostly started by other actors, on the event loop's own thread,
// where the new message loop may run before start() returns.
TEST_F(ActorTest, ActorStartedOnTheLoopThreadStaysAliveForItsAddress) {
  std::optional<Result<std::string>> reply;
  std::optional<Address<Recorder>> kept;
  testing::spawn(io, [&]() -> asio::awaitable<void> {
    kept = start_recorder();
    Echo echo{"on loop"};
    reply = co_await kept->send(std::move(echo));
  });
  run_idle(io);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, Result<std::string>("on loop"));
  EXPECT_EQ(journal->stopped, 0);
  kept.reset();
  run_idle(io);
  EXPECT_EQ(journal->stopped, 1);
}

// The copy whose send makes the waiting messages exceed 16 is held back, and
// its next send waits until the actor takes a message; posts and sends
// through other copies are queued at once.
TEST_F(ActorTest, MailboxHoldsBackTheCopyThatOverfilledIt) {
  Address<Recorder> recorder = start_recorder();
  ASSERT_TRUE(recorder.post(Hold{}));
  run_idle(io);  // the actor now waits at the gate with an empty mailbox

  Address<Recorder> copy = recorder;
  std::vector<asio::awaitable<Result<std::string>>> sent;
  for (int i = 1; i <= 18; ++i) sent.push_back(copy.send(Echo{std::to_string(i)}));
  ASSERT_TRUE(recorder.post(Note{"posted"}));
  Address<Recorder> other = recorder;
  sent.push_back(other.send(Echo{"other"}));

  int replies = 0;
  for (auto& s : sent) {
    asio::co_spawn(io, std::move(s), [&](std::exception_ptr, Result<std::string> r) {
      EXPECT_TRUE(r.has_value());
      ++replies;
    });
  }
  run_idle(io);
  EXPECT_EQ(journal->handled, std::vector<std::string>{"hold"});
  gate.open();
  run_idle(io);

  std::vector<std::string> expected{"hold", "held"};
  for (int i = 1; i <= 17; ++i) expected.push_back("echo " + std::to_string(i));
  expected.insert(expected.end(), {"posted", "echo other", "echo 18"});
  EXPECT_EQ(journal->handled, expected);
  EXPECT_EQ(replies, 19);
}

TEST_F(ActorTest, CopiesThatSendOnceNeverWait) {
  Address<Recorder> recorder = start_recorder();
  ASSERT_TRUE(recorder.post(Hold{}));
  run_idle(io);
  for (int i = 1; i <= 40; ++i) {
    Address<Recorder> once = recorder;
    asio::co_spawn(io, once.send(Echo{std::to_string(i)}), asio::detached);
  }
  ASSERT_TRUE(recorder.post(Note{"last"}));
  gate.open();
  run_idle(io);
  ASSERT_EQ(journal->handled.size(), 43u);
  EXPECT_EQ(journal->handled[41], "echo 40");
  EXPECT_EQ(journal->handled.back(), "last");
}

TEST_F(ActorTest, WeakAddressesAndRecipientsFailAfterStop) {
  WeakAddress<Recorder> weak;
  WeakRecipient<Note> weak_note;
  {
    Address<Recorder> recorder = start_recorder();
    weak = recorder.downgrade();
    weak_note = recorder.downgrade();
    // Recipients compare and hash by the actor they lead to.
    Recipient<Note> note = recorder;
    Recipient<Note> again_note = Address<Recorder>(recorder);
    Recipient<Note> other = start<Recorder>(io.get_executor(), journal, &gate);
    EXPECT_EQ(note, again_note);
    EXPECT_EQ(std::hash<Recipient<Note>>()(note), std::hash<Recipient<Note>>()(again_note));
    EXPECT_FALSE(note == other);
    EXPECT_EQ(std::unordered_set<Recipient<Note>>({note, again_note, other}).size(), 2u);
    EXPECT_EQ(note.id(), recorder.id());
    EXPECT_EQ(weak_note.id(), recorder.id());
    run_idle(io);
    auto again = weak.upgrade();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->connected());
  }
  run_idle(io);
  EXPECT_EQ(journal->stopped, 2);
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_FALSE(weak_note.upgrade().has_value());
  EXPECT_NE(weak_note.id(), nullptr);  // identity outlives the actor
}

TEST_F(ActorTest, SendsToAStoppedActorFailWithClosed) {
  Address<Recorder> recorder = start_recorder();
  Address<Recorder> empty;
  std::optional<Result<std::string>> reply;
  testing::spawn(io, [&]() -> asio::awaitable<void> { reply = co_await empty.send(Echo{"x"}); });
  run_idle(io);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, Result<std::string>(std::unexpected(MailboxError::Closed)));
  EXPECT_EQ(fmt::format("{}", reply->error()), "Mailbox has closed");
  EXPECT_FALSE(empty.post(Note{"x"}));
}

// A request whose sender stops waiting before the actor takes it is dropped
// unhandled, whether the sender cancelled the await or never awaited.
TEST_F(ActorTest, AbandonedRequestIsDroppedUnhandled) {
  Address<Recorder> recorder = start_recorder();
  ASSERT_TRUE(recorder.post(Hold{}));
  run_idle(io);

  asio::cancellation_signal cancel;
  std::optional<Result<std::string>> cancelled_reply;
  asio::co_spawn(io, recorder.send(Echo{"cancelled"}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<std::string> r) {
                   cancelled_reply = r;
                 }));
  { auto never_awaited = recorder.send(Echo{"never awaited"}); }
  ASSERT_TRUE(recorder.post(Note{"after"}));
  run_idle(io);
  cancel.emit(asio::cancellation_type::terminal);
  run_idle(io);
  ASSERT_TRUE(cancelled_reply.has_value());
  EXPECT_FALSE(cancelled_reply->has_value());

  gate.open();
  run_idle(io);
  EXPECT_EQ(journal->handled, (std::vector<std::string>{"hold", "held", "after"}));
}

TEST_F(ActorTest, StopFailsQueuedRequests) {
  struct Stopper : Actor<Stopper> {
    struct Quit {};
    void handle(Quit) { stop(); }
    std::string handle(Echo m) { return m.text; }
  };
  Address<Stopper> stopper = start<Stopper>(io.get_executor());
  ASSERT_TRUE(stopper.post(Stopper::Quit{}));
  std::optional<Result<std::string>> reply;
  testing::spawn(io, [&]() -> asio::awaitable<void> { reply = co_await stopper.send(Echo{"late"}); });
  run_idle(io);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, Result<std::string>(std::unexpected(MailboxError::Closed)));
  EXPECT_FALSE(stopper.connected());
}

// The result of a background task reaches the actor between messages, and
// the task keeps the actor alive without any address.
TEST_F(ActorTest, BackgroundTaskResultArrivesBetweenMessages) {
  Gate task_gate(io);
  {
    Address<Recorder> recorder = start_recorder();
    ASSERT_TRUE(recorder.post(StartTask{&task_gate}));
    ASSERT_TRUE(recorder.post(Hold{}));
    run_idle(io);
    task_gate.open();  // the task finishes while the handler still waits
    run_idle(io);
    EXPECT_EQ(journal->handled, (std::vector<std::string>{"hold"}));
    ASSERT_TRUE(recorder.post(Note{"queued"}));
  }
  gate.open();
  run_idle(io);
  EXPECT_EQ(journal->handled, (std::vector<std::string>{"hold", "held", "finished task", "queued"}));
  EXPECT_EQ(journal->stopped, 1);
}

TEST_F(ActorTest, ContextAddressesWorkBeforeStart) {
  Context<Recorder> context(io.get_executor());
  WeakAddress<Recorder> weak = context.weak_address();
  ASSERT_TRUE(context.address().post(Note{"early"}));
  run_idle(io);
  Address<Recorder> recorder = context.start(journal, &gate);
  ASSERT_TRUE(weak.upgrade().has_value());
  run_idle(io);
  EXPECT_EQ(journal->handled, (std::vector<std::string>{"early"}));
}

TEST_F(ActorTest, DroppedContextClosesItsMailbox) {
  Address<Recorder> address;
  std::optional<Result<std::string>> reply;
  {
    Context<Recorder> context(io.get_executor());
    address = context.address();
    testing::spawn(io, [&]() -> asio::awaitable<void> { reply = co_await address.send(Echo{"x"}); });
    run_idle(io);
  }
  run_idle(io);
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->has_value());
  EXPECT_FALSE(address.post(Note{"x"}));
}

// Tearing the loop down with requests pending, actors waiting on each other
// and a cycle of strong addresses: every actor is destroyed, no hook runs,
// nothing is left behind (the sanitizer build checks for leaks).
TEST_F(ActorTest, TeardownWithPendingRequests) {
  struct Caller : Actor<Caller> {
    struct Call {
      using Reply = int;
    };
    Caller(Address<Recorder> callee, std::shared_ptr<Journal> journal)
        : callee_(std::move(callee)), journal_(std::move(journal)) {}
    Caller(Caller&&) noexcept = default;
    ~Caller() {
      if (journal_) ++journal_->destroyed;
    }
    void started() { me_ = self(); }  // a cycle: the actor addresses itself
    void stopped() { ++journal_->stopped; }
    asio::awaitable<int> handle(Call) {
      Result<int> r = co_await callee_.send(Hold{});
      co_return r.value_or(-1);
    }
    Address<Recorder> callee_;
    std::shared_ptr<Journal> journal_;
    Address<Caller> me_;
  };

  auto local = std::make_unique<asio::io_context>();
  std::optional<Gate> never(std::in_place, *local);
  Address<Recorder> recorder = start<Recorder>(local->get_executor(), journal, &*never);
  Address<Caller> caller = start<Caller>(local->get_executor(), recorder, journal);
  std::optional<Result<int>> reply;
  testing::spawn(*local, [&reply, caller]() -> asio::awaitable<void> {
    reply = co_await caller.send(Caller::Call{});
  });
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(*local, recorder.send(Echo{"queued"}), asio::detached);
  }
  run_idle(*local);
  never.reset();  // its waiter is woken, but the loop never runs again
  local.reset();
  EXPECT_FALSE(reply.has_value());
  EXPECT_EQ(journal->destroyed, 2);
  EXPECT_EQ(journal->stopped, 0);
  EXPECT_FALSE(recorder.post(Note{"after teardown"}));
}

}  // namespace
}  // namespace actor
