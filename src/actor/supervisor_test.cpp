/*
 * Tests supervised restarts and the singleton registry. Worker records its hooks and handled jobs
 * in a shared Log, and the fixture's crash_with_queue sends a fixed run of messages around a crash
 * and runs the loop, so each test checks the whole log. Single<kTag> gives each registry test its
 * own actor type with its own static counters. The registry keys its entries by type, so one
 * test's singleton cannot answer another test's lookup.
 */
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "actor/actor.h"
#include "actor/registry.h"
#include "actor/test_util.h"

namespace actor {
namespace {

using testing::run_idle;

// Entries are appended in the order hooks and handlers ran, and the tests compare the whole
// vector.
struct Log {
  std::vector<std::string> events;
};

struct Crash {};
struct WhoAreYou {
  using Reply = int;
};
struct Job {
  using Reply = std::string;
  explicit Job(std::string n) : name(std::move(n)) {}
  std::string name;
};

class Worker : public Actor<Worker> {
 public:
  Worker(std::shared_ptr<Log> log, bool restartable) : log_(std::move(log)), restartable_(restartable) {}

  void started() { log_->events.push_back("started"); }
  void stopped() { log_->events.push_back("stopped"); }
  // Logs every call, so the log shows a restart was attempted even when it returns false and the
  // actor ends.
  bool restarting() {
    log_->events.push_back("restarting");
    return restartable_;
  }
  void handle(Crash) {
    log_->events.push_back("crash after " + std::to_string(done_));
    // Stopping from a handler leaves the messages queued behind it; the restart tests show whether
    // they are kept or fail.
    stop();
  }
  std::string handle(Job m) {
    ++done_;
    log_->events.push_back(m.name);
    return m.name;
  }

 private:
  std::shared_ptr<Log> log_;
  bool restartable_;
  int done_ = 0;  // kept across restarts: the actor restarts in place
};

class SupervisorTest : public ::testing::Test {
 protected:
  // Queues Job a, Crash, Jobs b and c (as requests) and posts Job d; gives the replies.
  std::vector<Result<std::string>> crash_with_queue(const Address<Worker>& worker) {
    std::vector<Result<std::string>> replies(3);
    worker.post(Job{"a"});
    worker.post(Crash{});
    int i = 0;
    for (const char* name : {"b", "c"}) {
      // The completion handler captures replies by reference, which is sound because run_idle
      // below completes both sends before replies is returned; i is captured by value, so b lands
      // in slot 0 and c in slot 1.
      asio::co_spawn(io, worker.send(Job{name}),
                     [&replies, i](std::exception_ptr, Result<std::string> r) { replies[i] = std::move(r); });
      ++i;
    }
    worker.post(Job{"d"});
    run_idle(io);
    return replies;
  }

  asio::io_context io;
  std::shared_ptr<Log> log = std::make_shared<Log>();
};

TEST_F(SupervisorTest, RestartKeepsTheMailboxInOrderAndTheState) {
  Address<Worker> worker = start_supervised<Worker>(io.get_executor(), log, true);
  std::vector<Result<std::string>> replies = crash_with_queue(worker);
  // Trace: a raises done_ to 1, so the crash logs "crash after 1"; stopped and restarting follow,
  // restarting returns true, started runs again, and b, c, d are handled in their queued order.
  EXPECT_EQ(log->events, (std::vector<std::string>{"started", "a", "crash after 1", "stopped",
                                                   "restarting", "started", "b", "c", "d"}));
  EXPECT_EQ(replies[0], Result<std::string>("b"));
  EXPECT_EQ(replies[1], Result<std::string>("c"));
  EXPECT_TRUE(worker.connected());
}

TEST_F(SupervisorTest, FailedRestartEndsTheActorForGood) {
  Address<Worker> worker = start_supervised<Worker>(io.get_executor(), log, false);
  std::vector<Result<std::string>> replies = crash_with_queue(worker);
  EXPECT_EQ(log->events,
            (std::vector<std::string>{"started", "a", "crash after 1", "stopped", "restarting"}));
  // Without a restart, the requests queued behind the crash complete with Closed instead of a
  // reply.
  EXPECT_EQ(replies[0], Result<std::string>(std::unexpected(MailboxError::Closed)));
  EXPECT_EQ(replies[1], Result<std::string>(std::unexpected(MailboxError::Closed)));
  // The mailbox stays closed, so even a later post is refused.
  EXPECT_FALSE(worker.post(Job{"e"}));
}

TEST_F(SupervisorTest, UnsupervisedActorIsNotRestarted) {
  // Started with start rather than start_supervised, so restarting() is never called and the log
  // ends at stopped.
  Address<Worker> worker = start<Worker>(io.get_executor(), log, true);
  crash_with_queue(worker);
  EXPECT_EQ(log->events, (std::vector<std::string>{"started", "a", "crash after 1", "stopped"}));
}

// An actor that stops itself at every start is restarted again and again,
// but between its restarts the rest of the loop runs.
TEST_F(SupervisorTest, RestartsInARowLetOthersRun) {
  constexpr int kLimit = 1'000'000;  // ends the test even if no one else runs
  struct Restless : Actor<Restless> {
    Restless(const bool* settle, int* starts) : settle_(settle), starts_(starts) {}
    void started() {
      // kLimit only bounds the test; the posted lambda sets settle, and starts staying under 1000
      // shows that lambda ran between restarts.
      if (!*settle_ && ++*starts_ < kLimit) stop();
    }
    void handle(Crash) {}
    const bool* settle_;
    int* starts_;
  };
  bool settle = false;
  int starts = 0;
  Address<Restless> restless = start_supervised<Restless>(io.get_executor(), &settle, &starts);
  asio::post(io, [&settle] { settle = true; });
  run_idle(io);
  EXPECT_TRUE(settle);
  EXPECT_LT(starts, 1000);
  EXPECT_TRUE(restless.connected());
}

// A singleton whose creation the test controls.
template <int kTag>
class Single : public Actor<Single<kTag>> {
 public:
  // These statics exist once per kTag, and reset() clears them at the start of each test.
  static inline int created = 0;
  static inline bool creatable = true;
  static inline bool throws = false;
  static inline int destroyed = 0;
  // Each test starts afresh (tests may run repeatedly in one process).
  static void reset(bool can_create = true, bool creation_throws = false) {
    created = 0;
    destroyed = 0;
    creatable = can_create;
    throws = creation_throws;
  }

  explicit Single(int id) : id_(id) {}
  // The moved-from object gets id_ 0, so its destructor does not count; only the actor that ends
  // up running adds to destroyed.
  Single(Single&& other) noexcept : Actor<Single<kTag>>(other), id_(other.id_) { other.id_ = 0; }
  ~Single() {
    if (id_ != 0) ++destroyed;
  }
  static std::optional<Single> create_default(const asio::any_io_executor&) {
    ++created;
    if (throws) throw std::runtime_error("no single");
    if (!creatable) return std::nullopt;
    // The id is the creation count, so the first created singleton answers WhoAreYou with 1.
    return Single(created);
  }
  int handle(WhoAreYou) { return id_; }

 private:
  int id_;
};

TEST_F(SupervisorTest, LookupStartsOneSingletonAfterReturning) {
  using S = Single<1>;
  S::reset();
  Address<S> first = lookup<S>(io.get_executor());
  // The first lookup registered the address and queued the creation; this one finds that address.
  Address<S> second = lookup<S>(io.get_executor());
  EXPECT_EQ(first, second);
  EXPECT_EQ(S::created, 0);  // the creation is queued to the loop

  std::optional<Result<int>> reply;
  // Sent before the creation has run: the request waits in the mailbox until the actor starts.
  asio::co_spawn(io, first.send(WhoAreYou{}), [&](std::exception_ptr, Result<int> r) { reply = r; });
  run_idle(io);
  EXPECT_EQ(S::created, 1);
  EXPECT_EQ(reply, Result<int>(1));
  EXPECT_EQ(lookup<S>(io.get_executor()), first);
}

TEST_F(SupervisorTest, LookupAnswersTheRegisteredAddress) {
  using S = Single<2>;
  S::reset();
  Address<S> mine = start<S>(io.get_executor(), 42);
  // Registered by hand with id 42, so lookup finds it and create_default is never called.
  register_singleton(io.get_executor(), mine);
  EXPECT_EQ(lookup<S>(io.get_executor()), mine);
  run_idle(io);
  EXPECT_EQ(S::created, 0);
}

// A creation that gives nothing or throws leaves a closed address; nothing
// escapes into the event loop.
TEST_F(SupervisorTest, FailedCreationLeavesAClosedAddress) {
  using S = Single<3>;
  for (bool creation_throws : {false, true}) {
    // A fresh io_context on each pass gives an empty registry, so each failure mode triggers its
    // own creation.
    asio::io_context local;
    S::reset(false, creation_throws);
    Address<S> address = lookup<S>(local.get_executor());
    std::optional<Result<int>> reply;
    asio::co_spawn(local, address.send(WhoAreYou{}), [&](std::exception_ptr, Result<int> r) { reply = r; });
    EXPECT_NO_THROW(run_idle(local));
    EXPECT_EQ(reply, Result<int>(std::unexpected(MailboxError::Closed)));
    EXPECT_EQ(lookup<S>(local.get_executor()), address);  // not checked for liveness
    EXPECT_EQ(S::created, 1);
  }
}

TEST_F(SupervisorTest, TeardownReleasesTheRegistry) {
  using S = Single<4>;
  S::reset();
  {
    asio::io_context local;
    // The loop's teardown at the end of this scope releases the registered address, which destroys
    // the singleton.
    lookup<S>(local.get_executor());
    run_idle(local);
    EXPECT_EQ(S::destroyed, 0);
  }
  EXPECT_EQ(S::destroyed, 1);
}

// An actor destroyed by the teardown that looks up a singleton on its way
// out registers nothing that would outlive the loop (the sanitizer build
// checks for leaks).
TEST_F(SupervisorTest, LookupDuringTeardownLeavesNothingBehind) {
  using S = Single<5>;
  S::reset();
  struct Leaver : Actor<Leaver> {
    explicit Leaver(asio::any_io_executor ex) : executor_on_exit(std::move(ex)) {}
    // Runs while local is torn down; created staying 0 shows this lookup started no creation.
    ~Leaver() { (void)lookup<S>(executor_on_exit); }
    void handle(Crash) {}
    asio::any_io_executor executor_on_exit;
  };
  Address<Leaver> leaver;
  {
    asio::io_context local;
    leaver = start<Leaver>(local.get_executor(), local.get_executor());
  }
  EXPECT_FALSE(leaver.connected());
  EXPECT_EQ(S::created, 0);
}

}  // namespace
}  // namespace actor
