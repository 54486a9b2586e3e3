// Exceptions out of an actor's handlers and hooks: the actor stops (a
// supervised one restarts unless a hook failed), the failure is logged, and
// nothing escapes into the event loop.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "actor/actor.h"
#include "actor/sync_actor.h"
#include "actor/test_util.h"
#include "zqlog/capture.h"

namespace actor {
namespace {

using testing::run_idle;

enum class Fault { Handler, AwaitingHandler, Started, Restarting, Stopped };

struct Boom {  // fails in the handler named by the fault
  using Reply = int;
};
struct Ping {
  using Reply = int;
};

class Fragile : public Actor<Fragile> {
 public:
  Fragile(std::vector<std::string>* events, Fault fault) : events_(events), fault_(fault) {}

  void started() {
    events_->push_back("started");
    if (fault_ == Fault::Started && ++starts_ == 1) throw std::runtime_error("no start");
  }
  void stopped() {
    events_->push_back("stopped");
    if (fault_ == Fault::Stopped) throw std::runtime_error("no stop");
  }
  bool restarting() {
    events_->push_back("restarting");
    if (fault_ == Fault::Restarting) throw 42;  // not even a std::exception
    return true;
  }
  asio::awaitable<int> handle(Boom) {
    if (fault_ == Fault::AwaitingHandler) {
      co_await asio::post(executor(), asio::use_awaitable);
      throw std::runtime_error("late boom");
    }
    if (fault_ == Fault::Handler) throw std::runtime_error("boom");
    stop();  // the hook faults come with the stop
    co_return 0;
  }
  int handle(Ping) {
    events_->push_back("ping");
    return 1;
  }

 private:
  std::vector<std::string>* events_;
  Fault fault_;
  int starts_ = 0;
};

struct FailureCase {
  const char* name;
  Fault fault;
  bool supervised;
  std::vector<std::string> events;
  bool ping_answered;
  const char* logged;
};
// Shown by its name, also in the test's listing.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, ActorStopsAndTheFailureIsLogged) {
  const FailureCase& c = GetParam();
  zqlog::Capture log;
  asio::io_context io;
  std::vector<std::string> events;
  std::optional<Result<int>> boom;
  std::optional<Result<int>> ping;
  {
    Address<Fragile> fragile = c.supervised
                                   ? start_supervised<Fragile>(io.get_executor(), &events, c.fault)
                                   : start<Fragile>(io.get_executor(), &events, c.fault);
    asio::co_spawn(io, fragile.send(Boom{}), [&](std::exception_ptr e, Result<int> r) {
      EXPECT_FALSE(e);
      boom = r;
    });
    asio::co_spawn(io, fragile.send(Ping{}), [&](std::exception_ptr e, Result<int> r) {
      EXPECT_FALSE(e);
      ping = r;
    });
    run_idle(io);
  }
  run_idle(io);
  EXPECT_EQ(events, c.events);
  ASSERT_TRUE(boom && ping);
  if (c.fault == Fault::Handler || c.fault == Fault::AwaitingHandler) {
    EXPECT_EQ(*boom, Result<int>(std::unexpected(MailboxError::Closed)));
  }
  EXPECT_EQ(ping->has_value(), c.ping_answered);
  EXPECT_TRUE(log.contains(zqlog::Level::Error, "actor::context", c.logged));
}

const std::vector<std::string> kRestarted{"started", "stopped", "restarting", "started", "ping", "stopped"};

INSTANTIATE_TEST_SUITE_P(
    Faults, FailureTest,
    ::testing::Values(
        FailureCase{"Handler", Fault::Handler, false, {"started", "stopped"}, false,
                    "Actor handler failed; stopping the actor."},
        FailureCase{"AwaitingHandlerSupervised", Fault::AwaitingHandler, true, kRestarted, true,
                    "Actor handler failed; stopping the actor."},
        // A failed start or restart hook ends the actor for good; stopped() still runs.
        FailureCase{"StartedSupervised", Fault::Started, true, {"started", "stopped"}, false,
                    "Actor hook failed."},
        FailureCase{"RestartingSupervised", Fault::Restarting, true,
                    {"started", "stopped", "restarting"}, false, "Actor hook failed."},
        // A failed stop hook does not keep a supervised actor from restarting.
        FailureCase{"StoppedSupervised", Fault::Stopped, true, kRestarted, true, "Actor hook failed."}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

// A factory that throws anything leaves a closed mailbox, never a dead program.
TEST(SyncFailureTest, FactoryThatThrowsLeavesAClosedMailbox) {
  struct Store : SyncActor<Store> {
    int handle(Ping) { return 1; }
  };
  for (bool standard : {true, false}) {
    asio::io_context io;
    auto store = start_sync<Store>(io.get_executor(), [standard]() -> Store {
      if (standard) throw std::runtime_error("no store");
      throw 7;
    });
    ASSERT_TRUE(store.has_value());
    std::optional<Result<int>> reply;
    testing::spawn(io, [&]() -> asio::awaitable<void> { reply = co_await store->send(Ping{}); });
    io.run();  // returns once the send has failed
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Result<int>(std::unexpected(MailboxError::Closed)));
  }
}

}  // namespace
}  // namespace actor
