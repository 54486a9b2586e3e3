#include "quorvel/monitor/monitor_actor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "quorvel/monitor/test_support.h"
#include "zqlog/capture.h"

namespace quorvel::monitor {
namespace {

namespace fs = std::filesystem;
using testutil::eventually;
using testutil::TempDir;
using testutil::write_file;
using zqlog::Level;

constexpr std::chrono::milliseconds kQuiet{300};
constexpr const char* kActor = "quorvel::monitor::actor";
constexpr const char* kWatcher = "quorvel::monitor::watcher";

// Stands in for the workspace: records every PathChanged it is sent.
class PathSink : public actor::Actor<PathSink> {
 public:
  explicit PathSink(testutil::Recorder<std::string>* out) : out_(out) {}
  void handle(PathChanged message) { out_->push(message.path.string()); }

 private:
  testutil::Recorder<std::string>* out_;
};

// A show folder with Media/Assets, a folder outside it, an event loop on a
// thread of its own, a PathSink and the monitor under test.
class MonitorActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_folder("main");
    sink = actor::start<PathSink>(io.get_executor(), &changed);
    loop = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    monitor.reset();
    sink.reset();
    work.reset();
    io.stop();
    loop.join();
  }

  // Makes base/show/Media/Assets and base/outside in the test folder.
  void use_folder(const std::string& name) {
    base = dir / name;
    fs::create_directories(assets());
    fs::create_directories(outside());
  }
  fs::path assets() const { return base / "show/Media/Assets"; }
  fs::path outside() const { return base / "outside"; }
  fs::path sentinel() const { return assets() / "~sentinel"; }  // sorts after every other path

  // Runs f on the event loop and waits for its result. Actors are started
  // there, as the service does.
  template <typename F>
  auto on_loop(F f) {
    auto promise = std::make_shared<std::promise<decltype(f())>>();
    auto result = promise->get_future();
    asio::post(io, [promise, f = std::move(f)]() mutable { promise->set_value(f()); });
    return result.get();
  }

  std::expected<actor::Address<MonitorActor>, MonitorError> start_at(const fs::path& folder) {
    return on_loop(
        [&] { return MonitorActor::start(io.get_executor(), folder, sink->downgrade(), kQuiet); });
  }

  void start_monitor() {
    auto started = start_at(assets());
    ASSERT_TRUE(started) << started.error().to_string();
    monitor = std::move(*started);
  }

  // Runs a request to the monitor on the loop and waits for its answer; every
  // message posted to the monitor before it has been handled by then.
  std::set<fs::path> watched() {
    auto answer = asio::co_spawn(
        io,
        [m = *monitor]() -> asio::awaitable<std::set<fs::path>> {
          auto reply = co_await m.send(GetWatched{});
          co_return reply.value_or(std::set<fs::path>{});
        },
        asio::use_future);
    return answer.get();
  }
  void request(WatchRequest request) {
    ASSERT_TRUE(monitor->post(std::move(request)));
    watched();
  }

  // Everything posted until the sentinel's change came through, sentinel left
  // out. Events reach the monitor in order, and the sentinel's quiet time ends
  // last, so nothing of what came before is still on its way.
  std::vector<std::string> changes_until_sentinel() {
    write_file(sentinel());
    EXPECT_TRUE(changed.wait_for([&](const std::string& p) { return p == sentinel().string(); }));
    std::vector<std::string> paths = changed.items();
    std::erase(paths, sentinel().string());
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  TempDir dir;
  fs::path base;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread loop;
  testutil::Recorder<std::string> changed;
  std::optional<actor::Address<PathSink>> sink;
  std::optional<actor::Address<MonitorActor>> monitor;
};

struct Scenario {
  const char* name;
  std::function<void(const fs::path& assets, const fs::path& outside)> prepare;
  std::function<void(const fs::path& assets, const fs::path& outside)> act;
  std::vector<std::string> expected;  // relative to the scenario's folder, each posted once
};

void none(const fs::path&, const fs::path&) {}

const Scenario kScenarios[] = {
    {"a new file",
     none,
     [](auto& a, auto&) { write_file(a / "new.mov"); },
     {"show/Media/Assets/new.mov"}},
    {"a changed file",
     [](auto& a, auto&) { write_file(a / "old.mov"); },
     [](auto& a, auto&) { write_file(a / "old.mov", "more"); },
     {"show/Media/Assets/old.mov"}},
    {"a burst of writes to one file",
     [](auto& a, auto&) { write_file(a / "clip.mov"); },
     [](auto& a, auto&) {
       for (int i = 0; i < 50; ++i) write_file(a / "clip.mov", "frame");
     },
     {"show/Media/Assets/clip.mov"}},
    {"a deleted file",
     [](auto& a, auto&) { write_file(a / "gone.mov"); },
     [](auto& a, auto&) { fs::remove(a / "gone.mov"); },
     {}},
    {"a renamed file gives both names",
     [](auto& a, auto&) { write_file(a / "before.mov"); },
     [](auto& a, auto&) { fs::rename(a / "before.mov", a / "after.mov"); },
     {"show/Media/Assets/after.mov", "show/Media/Assets/before.mov"}},
    {"a file moved in",
     [](auto&, auto& o) { write_file(o / "in.mov"); },
     [](auto& a, auto& o) { fs::rename(o / "in.mov", a / "in.mov"); },
     {"show/Media/Assets/in.mov"}},
    {"a file moved out gives its old name",
     [](auto& a, auto&) { write_file(a / "out.mov"); },
     [](auto& a, auto& o) { fs::rename(a / "out.mov", o / "out.mov"); },
     {"show/Media/Assets/out.mov"}},
    {"a new subfolder with files written into it at once",
     none,
     [](auto& a, auto&) {
       fs::create_directories(a / "day1/cam");
       write_file(a / "day1/cam/a.mov");
       write_file(a / "day1/cam/b.mov");
     },
     {"show/Media/Assets/day1", "show/Media/Assets/day1/cam", "show/Media/Assets/day1/cam/a.mov",
      "show/Media/Assets/day1/cam/b.mov"}},
};

TEST_F(MonitorActorTest, PostsEachChangedPathOnceAfterTheQuietTime) {
  int n = 0;
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    use_folder("scenario" + std::to_string(++n));
    s.prepare(assets(), outside());
    start_monitor();
    s.act(assets(), outside());
    std::vector<std::string> expected;
    for (const auto& rel : s.expected) expected.push_back((base / rel).string());
    EXPECT_EQ(changes_until_sentinel(), expected);
    monitor.reset();
    changed.clear();
  }
}

TEST_F(MonitorActorTest, SingleFileOutsideIsSeenWhenAnEditorReplacesIt) {
  write_file(outside() / "song.mp3");
  start_monitor();
  request(WatchRequest::watch({outside() / "song.mp3"}));

  write_file(outside() / "song.mp3.part", "new");
  write_file(outside() / "other.mp3");
  fs::rename(outside() / "song.mp3.part", outside() / "song.mp3");
  EXPECT_EQ(changes_until_sentinel(), std::vector<std::string>{(outside() / "song.mp3").string()});
}

TEST_F(MonitorActorTest, UnwatchOfOneOfTwoFilesInAFolderKeepsTheOther) {
  write_file(outside() / "a.mov");
  write_file(outside() / "b.mov");
  start_monitor();
  request(WatchRequest::watch({outside() / "a.mov", outside() / "b.mov"}));
  request(WatchRequest::unwatch({outside() / "a.mov"}));
  EXPECT_EQ(watched(), std::set<fs::path>{outside() / "b.mov"});

  write_file(outside() / "a.mov");
  write_file(outside() / "b.mov");
  EXPECT_EQ(changes_until_sentinel(), std::vector<std::string>{(outside() / "b.mov").string()});
}

TEST_F(MonitorActorTest, LogsItsStartAndEachSummary) {
  zqlog::Capture capture;
  start_monitor();
  write_file(assets() / "a.mov");
  ASSERT_TRUE(
      changed.wait_for([&](const std::string& p) { return p == (assets() / "a.mov").string(); }));

  auto events = capture.events();
  auto find = [&](const char* message) {
    return std::find_if(events.begin(), events.end(),
                        [&](const zqlog::CapturedEvent& e) { return e.message == message; });
  };
  auto starting = find("Starting monitor actor for FileWatcher at path.");
  ASSERT_NE(starting, events.end());
  EXPECT_EQ(starting->level, Level::Debug);
  EXPECT_EQ(starting->target, kActor);
  EXPECT_EQ(starting->field("path"), assets().string());
  auto summary = find("Summarized event paths from watcher.");
  ASSERT_NE(summary, events.end());
  EXPECT_EQ(summary->level, Level::Debug);
  EXPECT_EQ(summary->target, kActor);
  EXPECT_EQ(summary->field("summarized_paths"), "{\"" + (assets() / "a.mov").string() + "\"}");
}

TEST_F(MonitorActorTest, MissingAssetsFolderDoesNotStart) {
  fs::remove(assets());
  auto started = start_at(assets());
  ASSERT_FALSE(started);
  EXPECT_EQ(
      started.error().to_string(),
      "Notify error: No such file or directory (os error 2) about [\"" + assets().string() + "\"]");
}

TEST_F(MonitorActorTest, ErrorBatchIsLoggedAndWatchingGoesOn) {
  zqlog::Capture capture;
  start_monitor();
  ASSERT_TRUE(
      monitor->post(WatcherEvents{WatchBatch(std::unexpect, {WatchError::queue_overflow()})}));
  ASSERT_TRUE(eventually([&] {
    return capture.contains(Level::Error, kActor, "Received errors event from watcher.");
  }));
  auto events = capture.events();
  auto logged = std::find_if(events.begin(), events.end(), [](const zqlog::CapturedEvent& e) {
    return e.message == "Received errors event from watcher.";
  });
  ASSERT_NE(logged, events.end());
  EXPECT_NE(logged->field("err").value_or("").find("fs.inotify.max_queued_events"),
            std::string::npos);

  write_file(assets() / "still.mov");
  EXPECT_EQ(changes_until_sentinel(), std::vector<std::string>{(assets() / "still.mov").string()});
}

TEST_F(MonitorActorTest, BatchForAWorkspaceThatIsGoneIsDropped) {
  zqlog::Capture capture;
  start_monitor();
  sink.reset();  // the workspace's last address
  write_file(assets() / "late.mov");
  EXPECT_TRUE(eventually([&] {
    return capture.contains(Level::Error, kActor, "Recipient on monitor has been dropped");
  }));
  EXPECT_TRUE(changed.items().empty());
  EXPECT_FALSE(capture.contains(Level::Debug, kActor, "Summarized event paths from watcher."));
}

TEST(ForwardWatcherEventsTest, MonitorThatIsGoneIsLogged) {
  zqlog::Capture capture;
  forward_watcher_events(actor::WeakAddress<MonitorActor>(), WatchBatch(std::vector<WatchEvent>{}));
  EXPECT_TRUE(capture.contains(Level::Error, kWatcher, "Recipient has been dropped"));
}

}  // namespace
}  // namespace quorvel::monitor
