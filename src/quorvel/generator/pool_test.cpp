#include "quorvel/generator/pool.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quorvel/generator/test_support.h"
#include "zqlog/capture.h"
#include "zqlog/test_folder.h"

namespace quorvel::generator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_loop;
using testing::ScopedEnv;
using PoolReply = actor::Result<GenerateRequest::Reply>;

PoolOptions pool_of(std::size_t most, std::chrono::milliseconds idle_end = 10s, unsigned cores = 0) {
  PoolOptions options;
  options.most_children = most;
  options.idle_end = idle_end;
  options.cores = cores;
  options.child = testing::fake_child_settings();
  return options;
}

TEST(ChildrenFor, TheCoresTheCapAndTheMemoryEachLimitTheCount) {
  constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;
  struct Case {
    unsigned cores;
    std::uint64_t available;
    std::size_t most;
    std::size_t children;
  } const cases[] = {
      {8, 64 * kGiB, 8, 8},             // the cores
      {32, 64 * kGiB, 8, 8},            // the cap
      {2, 64 * kGiB, 8, 2},             //
      {8, 2 * kGiB, 8, 5},              // 2 GiB holds five children of 400 MiB
      {8, kChildMemory * 3 - 1, 8, 2},  //
      {8, kChildMemory - 1, 8, 1},      // never fewer than one
      {8, 0, 8, 1},                     //
      {1, 64 * kGiB, 8, 1},             //
      {8, 64 * kGiB, 1, 1},             //
  };
  for (const Case& c : cases)
    EXPECT_EQ(children_for(c.cores, c.available, c.most), c.children) << c.cores << " cores, " << c.available << " bytes";
}

TEST(ChildrenFor, TheEnvironmentCanChooseTheCount) {
  const std::size_t machine = [] {
    ScopedEnv none("ZQ_GENERATOR_CHILDREN", "");
    return default_children();
  }();
  struct Case {
    const char* value;
    std::size_t children;
  } const cases[] = {{"1", 1}, {"3", 3}, {"64", 64}, {"0", machine}, {"65", machine}, {"2x", machine}, {"", machine}};
  for (const Case& c : cases) {
    ScopedEnv chosen("ZQ_GENERATOR_CHILDREN", c.value);
    EXPECT_EQ(default_children(), c.children) << c.value;
  }
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // A media file for the stand-in whose content chooses its behaviour.
  std::string clip(const std::string& name, const std::string& mode) const {
    const fs::path path = home_.path() / name;
    std::ofstream(path) << mode;
    return path.string();
  }
  std::string output(const std::string& name) const { return (home_.path() / (name + ".jpg")).string(); }

  static GenerateRequest request_for(const std::string& input, const std::string& output, bool asked = true,
                                     const std::string& show = "show") {
    GenerateRequest request(input, output);
    request.asked = asked;
    request.show = show;
    return request;
  }

  // Sends a request without waiting; its answer lands in `replies` under
  // `name`, and `name` is appended to `order` when it does.
  void launch(asio::any_io_executor executor, GeneratorPoolAddress pool, const std::string& name,
              GenerateRequest request) {
    asio::co_spawn(
        executor,
        [this, pool, name, request = std::move(request)]() mutable -> asio::awaitable<void> {
          PoolReply reply = co_await pool.send(std::move(request));
          replies_.emplace(name, std::move(reply));
          order_.push_back(name);
        },
        asio::detached);
  }

  // Waits (on the loop) until `condition` holds, for at most five seconds.
  static asio::awaitable<bool> until(std::function<bool()> condition) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int tries = 0; tries < 2500; ++tries) {
      if (condition()) co_return true;
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return condition();
  }

  static asio::awaitable<PoolCounts> counts(const GeneratorPoolAddress& pool) {
    auto asked = co_await pool.address().send(GetPoolCounts{});
    co_return asked ? *asked : PoolCounts{};
  }
  // The pool's counts once `condition` holds of them, or after five seconds.
  static asio::awaitable<PoolCounts> counts_once(const GeneratorPoolAddress& pool,
                                                 std::function<bool(const PoolCounts&)> condition) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    PoolCounts now = co_await counts(pool);
    for (int tries = 0; tries < 2500 && !condition(now); ++tries) {
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
      now = co_await counts(pool);
    }
    co_return now;
  }

  static bool waiting(const std::string& input) { return fs::exists(input + ".waiting"); }
  static void release(const std::string& input) { std::ofstream(input + ".go") << ""; }
  static pid_t holder(const std::string& input) {
    std::ifstream in(input + ".waiting");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  std::string child_of(const std::string& name) const {
    auto found = replies_.find(name);
    if (found == replies_.end() || !found->second || !*found->second) return "(failed)";
    return (*found->second)->info.title;
  }
  std::string field_of(const std::string& name, std::string plaxen::proto::MediaInfo::*field) const {
    auto found = replies_.find(name);
    if (found == replies_.end() || !found->second || !*found->second) return "(failed)";
    return (*found->second).value().info.*field;
  }

  // A pool whose first child has answered with media information, so that
  // it may start more.
  asio::awaitable<std::optional<GeneratorPoolAddress>> warmed_pool(asio::any_io_executor executor,
                                                                   PoolOptions options) {
    auto pool = start_generator_pool(executor, ZQ_FAKE_GENERATOR_PATH, std::move(options));
    EXPECT_TRUE(pool);
    if (!pool) co_return std::nullopt;
    GenerateRequest first(clip("first", "video"), output("first"));
    PoolReply warm = co_await pool->send(std::move(first));
    EXPECT_TRUE(warm && *warm);
    co_return std::move(*pool);
  }

  zqlog::testing::TestFolder home_;
  std::map<std::string, PoolReply> replies_;
  std::vector<std::string> order_;
};

// N requests run side by side on N children; children beside the first keep
// their share of the cores busy, the first uses them all.
TEST_F(PoolTest, RequestsRunSideBySideOnTheirOwnChildren) {
  constexpr int kChildren = 4;
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto pool = co_await warmed_pool(executor, pool_of(kChildren, 10s, 8));
    if (!pool) co_return;

    std::vector<std::string> inputs;
    for (int i = 0; i < kChildren; ++i) {
      inputs.push_back(clip("held" + std::to_string(i), "gate:video"));
      launch(executor, *pool, "held" + std::to_string(i), request_for(inputs.back(), output("held" + std::to_string(i))));
    }
    // All are held at once: each by a child of its own.
    EXPECT_TRUE(co_await until([&] { return std::ranges::all_of(inputs, waiting); }));
    const PoolCounts held = co_await counts(*pool);
    EXPECT_EQ(held, (PoolCounts{kChildren, kChildren, 0}));
    for (const auto& input : inputs) release(input);
    EXPECT_TRUE(co_await until([&] { return replies_.size() == kChildren; }));
  });
  std::set<std::string> children;
  std::multiset<std::string> shares;
  for (int i = 0; i < kChildren; ++i) {
    children.insert(child_of("held" + std::to_string(i)));
    shares.insert(field_of("held" + std::to_string(i), &plaxen::proto::MediaInfo::artist));
  }
  EXPECT_EQ(children.size(), std::size_t{kChildren});
  EXPECT_EQ(shares, (std::multiset<std::string>{"all", "2", "2", "2"}));  // 8 cores among 4 children
}

// A child killed in the middle of a request: that request fails as with a
// lone child, the other child's request goes on, and the next request is
// served again.
TEST_F(PoolTest, AChildKilledMidRequestIsReplacedWhileTheOthersGoOn) {
  zqlog::Capture log;
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto pool = co_await warmed_pool(executor, pool_of(2));
    if (!pool) co_return;

    const std::string doomed = clip("doomed", "gate:video");
    const std::string other = clip("other", "gate:video");
    launch(executor, *pool, "doomed", request_for(doomed, output("doomed")));
    launch(executor, *pool, "other", request_for(other, output("other")));
    EXPECT_TRUE(co_await until([&] { return waiting(doomed) && waiting(other); }));
    const pid_t killed = holder(doomed);
    EXPECT_EQ(::kill(killed, SIGKILL), 0);
    EXPECT_TRUE(co_await until([&] { return replies_.contains("doomed"); }));
    EXPECT_FALSE(replies_.contains("other"));  // still held, still running

    // Tried again while the other is still held: a new child takes it.
    std::ofstream(doomed) << "video";
    launch(executor, *pool, "again", request_for(doomed, output("doomed")));
    EXPECT_TRUE(co_await until([&] { return replies_.contains("again"); }));
    release(other);
    EXPECT_TRUE(co_await until([&] { return replies_.contains("other"); }));
    EXPECT_NE(child_of("again"), std::to_string(killed));
    EXPECT_NE(child_of("again"), child_of("other"));
  });
  const PoolReply& doomed = replies_.at("doomed");
  ASSERT_TRUE(doomed);
  ASSERT_FALSE(*doomed);
  EXPECT_TRUE(doomed->error().to_string().starts_with("Thumbnail generation error: Input output error "))
      << doomed->error().to_string();
  EXPECT_NE(child_of("other"), "(failed)");
  EXPECT_NE(child_of("again"), "(failed)");
  EXPECT_TRUE(log.contains(zqlog::Level::Debug, "quorvel::generator::client", "Media generator exited with code."));
}

// One snapshot is never rendered twice at once: requests for an output that
// is being rendered wait for it, even with a child free, and those that wait
// together are rendered once, with the newest content.
TEST_F(PoolTest, TheSameSnapshotRequestedTwiceRendersOnce) {
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto pool = co_await warmed_pool(executor, pool_of(2));
    if (!pool) co_return;

    const std::string held = clip("held", "gate:video");
    launch(executor, *pool, "running", request_for(held, output("snapshot")));
    EXPECT_TRUE(co_await until([&] { return waiting(held); }));
    launch(executor, *pool, "older", request_for(clip("older", "video"), output("snapshot")));
    launch(executor, *pool, "newer", request_for(clip("newer", "video"), output("snapshot")));
    co_await asio::post(executor, asio::use_awaitable);  // both have been sent
    // A second child may start, but nothing renders this snapshot beside the first.
    const PoolCounts during = co_await counts(*pool);
    EXPECT_EQ(during.busy, 1U);
    EXPECT_EQ(during.waiting, 1U);  // the two joined
    EXPECT_TRUE(order_.empty());
    release(held);
    EXPECT_TRUE(co_await until([&] { return order_.size() == 3; }));
  });
  EXPECT_EQ(order_, (std::vector<std::string>{"running", "older", "newer"}));
  // One rendering of the newest content answered both.
  EXPECT_EQ(field_of("older", &plaxen::proto::MediaInfo::url), (home_.path() / "newer").string());
  EXPECT_EQ(field_of("newer", &plaxen::proto::MediaInfo::url), (home_.path() / "newer").string());
  EXPECT_EQ(field_of("older", &plaxen::proto::MediaInfo::codec), field_of("newer", &plaxen::proto::MediaInfo::codec));
}

// While the only child is held, requests queue; they are then served: those
// a host asked for first, the shows taking turns, each show in its order.
TEST_F(PoolTest, HostAskedGoFirstAndTheShowsTakeTurns) {
  struct Queued {
    const char* name;
    bool asked;
    const char* show;
  };
  struct Case {
    const char* title;
    std::vector<Queued> queued;        // in the order sent, while the child is held
    std::vector<std::string> served;   // the order in which they are answered
  };
  const std::vector<Case> cases{
      {"asked overtake background",
       {{"b1", false, "big"}, {"b2", false, "big"}, {"a1", true, "big"}, {"b3", false, "big"}},
       {"a1", "b1", "b2", "b3"}},
      {"a show's lone request waits for one of another's import, not for all",
       {{"i1", false, "import"}, {"i2", false, "import"}, {"i3", false, "import"}, {"s1", false, "small"}},
       {"i1", "s1", "i2", "i3"}},
      {"shows alternate",
       {{"x1", false, "x"}, {"x2", false, "x"}, {"y1", false, "y"}, {"y2", false, "y"}},
       {"x1", "y1", "x2", "y2"}},
      {"asked of every show before any background",
       {{"xb", false, "x"}, {"ya", true, "y"}, {"xa", true, "x"}, {"yb", false, "y"}},
       {"ya", "xa", "yb", "xb"}},  // y was served longer ago
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    replies_.clear();
    order_.clear();
    run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      auto pool = start_generator_pool(executor, ZQ_FAKE_GENERATOR_PATH, pool_of(1));
      EXPECT_TRUE(pool);
      if (!pool) co_return;
      // The child is held by a request of a show of its own.
      const std::string held = clip("held", "gate:video");
      launch(executor, *pool, "held", request_for(held, output("held"), true, "holder"));
      EXPECT_TRUE(co_await until([&] { return waiting(held); }));
      for (const Queued& queued : c.queued)
        launch(executor, *pool, queued.name,
               request_for(clip(queued.name, "video"), output(queued.name), queued.asked, queued.show));
      const std::size_t queued = c.queued.size();
      const PoolCounts before = co_await counts_once(*pool, [&](const PoolCounts& now) { return now.waiting == queued; });
      EXPECT_EQ(before.waiting, queued);
      release(held);
      EXPECT_TRUE(co_await until([&] { return order_.size() == c.queued.size() + 1; }));
    });
    std::vector<std::string> served(order_.begin() + 1, order_.end());
    EXPECT_EQ(served, c.served);
  }
}

// Children beyond the first end once they have been idle for the quiet time,
// their exits logged; the first stays.
TEST_F(PoolTest, IdleChildrenAreEndedDownToOne) {
  zqlog::Capture log;
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto pool = co_await warmed_pool(executor, pool_of(3, 20ms));
    if (!pool) co_return;
    std::vector<std::string> inputs;
    for (int i = 0; i < 3; ++i) {
      inputs.push_back(clip("held" + std::to_string(i), "gate:video"));
      launch(executor, *pool, "held" + std::to_string(i), request_for(inputs.back(), output("held" + std::to_string(i))));
    }
    EXPECT_TRUE(co_await until([&] { return std::ranges::all_of(inputs, waiting); }));
    EXPECT_EQ((co_await counts(*pool)).children, 3U);
    for (const auto& input : inputs) release(input);
    EXPECT_TRUE(co_await until([&] { return replies_.size() == 3; }));
    const PoolCounts after = co_await counts_once(*pool, [](const PoolCounts& now) { return now.children == 1; });
    EXPECT_EQ(after, (PoolCounts{1, 0, 0}));
    // The one left still serves.
    GenerateRequest last(clip("last", "video"), output("last"));
    PoolReply reply = co_await pool->send(std::move(last));
    EXPECT_TRUE(reply && *reply);
  });
  std::size_t exits = 0;
  for (const auto& event : log.events())
    if (event.message == "Media generator exited with code.") ++exits;
  EXPECT_EQ(exits, 2U);
  EXPECT_TRUE(log.contains(zqlog::Level::Debug, "quorvel::generator::pool", "Idle media generator ended."));
}

// The most children is a hard limit: more requests than children wait.
TEST_F(PoolTest, TheMostChildrenLimitsTheCount) {
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto pool = co_await warmed_pool(executor, pool_of(children_for(8, 2 * kChildMemory + 1)));
    if (!pool) co_return;
    std::vector<std::string> inputs;
    for (int i = 0; i < 4; ++i) {
      inputs.push_back(clip("held" + std::to_string(i), "gate:video"));
      launch(executor, *pool, "held" + std::to_string(i), request_for(inputs.back(), output("held" + std::to_string(i))));
    }
    EXPECT_TRUE(co_await until([&] { return std::ranges::count_if(inputs, waiting) == 2; }));
    EXPECT_EQ(co_await counts(*pool), (PoolCounts{2, 2, 2}));
    // Released one by one as they are taken: all four are served by the two.
    EXPECT_TRUE(co_await until([&] {
      for (const auto& input : inputs)
        if (waiting(input)) release(input);
      return replies_.size() == 4;
    }));
  });
  std::set<std::string> children;
  for (int i = 0; i < 4; ++i) children.insert(child_of("held" + std::to_string(i)));
  EXPECT_EQ(children.size(), 2U);
}

// Children that cannot do their work are not multiplied: without an answer
// with media information the pool keeps to its first child.
TEST_F(PoolTest, FailingChildrenAreNotMultiplied) {
  ScopedEnv starts("ZQ_FAKE_GENERATOR_STARTS", (home_.path() / "starts").string());
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto pool = start_generator_pool(executor, ZQ_FAKE_GENERATOR_PATH, pool_of(4));
    EXPECT_TRUE(pool);
    if (!pool) co_return;
    for (int i = 0; i < 6; ++i)
      launch(executor, *pool, "bad" + std::to_string(i),
             request_for(clip("bad" + std::to_string(i), "error:Invalid File"), output("bad" + std::to_string(i))));
    EXPECT_TRUE(co_await until([&] { return replies_.size() == 6; }));
    EXPECT_EQ((co_await counts(*pool)).children, 1U);
  });
  std::ifstream in(home_.path() / "starts");
  std::size_t started = 0;
  for (std::string line; std::getline(in, line);) ++started;
  EXPECT_EQ(started, 1U);
}

// The only child ends while idle and the children started after it end at
// their start for a while: the requests meanwhile are taken by no child, so
// none fails; each waits and is served once a child gets going. A child
// that dies on its request fails that request alone.
TEST_F(PoolTest, RequestsNoChildTookWaitForAChildAndNeverFail) {
  std::optional<ScopedEnv> ending;
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    PoolOptions options = pool_of(1);
    options.pauses.first = 20ms;
    auto pool = co_await warmed_pool(executor, std::move(options));
    if (!pool) co_return;
    GenerateRequest probe(clip("probe", "video"), output("probe"));
    PoolReply first = co_await pool->send(std::move(probe));
    const std::string idle_child = first && *first ? (*first)->info.title : "";
    EXPECT_FALSE(idle_child.empty());
    if (idle_child.empty()) co_return;
    ending.emplace("ZQ_FAKE_GENERATOR_END_AT_START", "3");
    EXPECT_EQ(::kill(std::stoi(idle_child), SIGKILL), 0);
    EXPECT_TRUE(co_await until([&] { return testing::reaped(std::stoi(idle_child)); }));
    for (const char* name : {"a", "b", "c"}) launch(executor, *pool, name, request_for(clip(name, "video"), output(name)));
    asio::steady_timer pause(executor, 300ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_TRUE(order_.empty()) << "nothing answered while no child gets going";
    ending.reset();
    EXPECT_TRUE(co_await until([&] { return order_.size() == 3; }));
    launch(executor, *pool, "dies", request_for(clip("dies", "exit:5"), output("dies")));
    EXPECT_TRUE(co_await until([&] { return order_.size() == 4; }));
  });
  for (const char* name : {"a", "b", "c"}) EXPECT_NE(child_of(name), "(failed)") << name;
  ASSERT_TRUE(replies_.contains("dies"));
  const PoolReply& died = replies_.at("dies");
  ASSERT_TRUE(died && !*died);
  EXPECT_EQ((*died).error().fault(), Fault::Child);
}

// A request whose sender has stopped waiting before a child takes it costs no
// rendering.
TEST_F(PoolTest, ARequestNoOneWaitsForIsDropped) {
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto pool = start_generator_pool(executor, ZQ_FAKE_GENERATOR_PATH, pool_of(1));
    EXPECT_TRUE(pool);
    if (!pool) co_return;
    const std::string held = clip("held", "gate:video");
    launch(executor, *pool, "held", request_for(held, output("held")));
    EXPECT_TRUE(co_await until([&] { return waiting(held); }));
    asio::cancellation_signal cancel;
    {
      // Sent, then given up while it waits.
      asio::co_spawn(executor, pool->send(request_for(clip("abandoned", "video"), output("abandoned"))),
                     asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      const PoolCounts queued = co_await counts_once(*pool, [](const PoolCounts& now) { return now.waiting == 1; });
      EXPECT_EQ(queued.waiting, 1U);
      cancel.emit(asio::cancellation_type::terminal);
    }
    release(held);
    EXPECT_TRUE(co_await until([&] { return replies_.contains("held"); }));
    GenerateRequest probe(clip("probe", "video"), output("probe"));
    PoolReply reply = co_await pool->send(std::move(probe));
    EXPECT_TRUE(reply && *reply);
    EXPECT_EQ(reply && *reply ? (*reply)->info.codec : "", "2");  // the held one and the probe
  });
}

}  // namespace
}  // namespace quorvel::generator
