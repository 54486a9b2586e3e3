#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "actor/actor.h"
#include "actor/registry.h"
#include "actor/test_util.h"

namespace actor {
namespace {

using testing::run_idle;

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
  bool restarting() {
    log_->events.push_back("restarting");
    return restartable_;
  }
  void handle(Crash) {
    log_->events.push_back("crash after " + std::to_string(done_));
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
  EXPECT_EQ(replies[0], Result<std::string>(std::unexpected(MailboxError::Closed)));
  EXPECT_EQ(replies[1], Result<std::string>(std::unexpected(MailboxError::Closed)));
  EXPECT_FALSE(worker.post(Job{"e"}));
}

TEST_F(SupervisorTest, UnsupervisedActorIsNotRestarted) {
  Address<Worker> worker = start<Worker>(io.get_executor(), log, true);
  crash_with_queue(worker);
  EXPECT_EQ(log->events, (std::vector<std::string>{"started", "a", "crash after 1", "stopped"}));
}

// A singleton whose creation the test controls.
template <int kTag>
class Single : public Actor<Single<kTag>> {
 public:
  static inline int created = 0;
  static inline bool creatable = true;
  static inline int destroyed = 0;

  explicit Single(int id) : id_(id) {}
  Single(Single&& other) noexcept : Actor<Single<kTag>>(other), id_(other.id_) { other.id_ = 0; }
  ~Single() {
    if (id_ != 0) ++destroyed;
  }
  static std::optional<Single> create_default(const asio::any_io_executor&) {
    ++created;
    if (!creatable) return std::nullopt;
    return Single(created);
  }
  int handle(WhoAreYou) { return id_; }

 private:
  int id_;
};

TEST_F(SupervisorTest, LookupStartsOneSingletonAfterReturning) {
  using S = Single<1>;
  Address<S> first = lookup<S>(io.get_executor());
  Address<S> second = lookup<S>(io.get_executor());
  EXPECT_EQ(first, second);
  EXPECT_EQ(S::created, 0);  // the creation is queued to the loop

  std::optional<Result<int>> reply;
  asio::co_spawn(io, first.send(WhoAreYou{}), [&](std::exception_ptr, Result<int> r) { reply = r; });
  run_idle(io);
  EXPECT_EQ(S::created, 1);
  EXPECT_EQ(reply, Result<int>(1));
  EXPECT_EQ(lookup<S>(io.get_executor()), first);
}

TEST_F(SupervisorTest, LookupAnswersTheRegisteredAddress) {
  using S = Single<2>;
  Address<S> mine = start<S>(io.get_executor(), 42);
  register_singleton(io.get_executor(), mine);
  EXPECT_EQ(lookup<S>(io.get_executor()), mine);
  run_idle(io);
  EXPECT_EQ(S::created, 0);
}

TEST_F(SupervisorTest, FailedCreationLeavesAClosedAddress) {
  using S = Single<3>;
  S::creatable = false;
  Address<S> address = lookup<S>(io.get_executor());
  std::optional<Result<int>> reply;
  asio::co_spawn(io, address.send(WhoAreYou{}), [&](std::exception_ptr, Result<int> r) { reply = r; });
  run_idle(io);
  EXPECT_EQ(reply, Result<int>(std::unexpected(MailboxError::Closed)));
  EXPECT_EQ(lookup<S>(io.get_executor()), address);  // not checked for liveness
  EXPECT_EQ(S::created, 1);
}

TEST_F(SupervisorTest, TeardownReleasesTheRegistry) {
  using S = Single<4>;
  {
    asio::io_context local;
    lookup<S>(local.get_executor());
    run_idle(local);
    EXPECT_EQ(S::destroyed, 0);
  }
  EXPECT_EQ(S::destroyed, 1);
}

}  // namespace
}  // namespace actor
