/*
 * Runs MonitorActor end to end against real directories, with an io_context on its own thread.
 * Each Show pairs a folder with a PathSink actor, which records every PathChanged and
 * RescanFolders it receives into a Recorder. Tests change files and then write a sentinel file.
 * They compare the sorted set of paths posted before the sentinel arrived, which relies on events
 * reaching the monitor in order. Actors are started on the loop through on_loop(), and requests
 * use GetWatched as a barrier. Together these let assertions run only after the monitor has
 * handled everything posted earlier.
 */
#include "quorvel/monitor/monitor_actor.h"

#include <fmt/format.h>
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

// A short quiet time so tests settle quickly; the scenario test passes its own longer one.
constexpr std::chrono::milliseconds kQuiet{300};
constexpr const char* kActor = "quorvel::monitor::actor";
constexpr const char* kWatcher = "quorvel::monitor::watcher";

// Stands in for the workspace: records every PathChanged it is sent, and
// each RescanFolders as "rescan <reason>: <folders>".
class PathSink : public actor::Actor<PathSink> {
 public:
  explicit PathSink(testutil::Recorder<std::string>* out) : out_(out) {}
  void handle(PathChanged message) { out_->push(message.path.string()); }
  void handle(RescanFolders message) {
    std::string text = fmt::format("rescan {}:", reason_text(message.rescan.reason));
    for (const auto& folder : message.rescan.folders) fmt::format_to(std::back_inserter(text), " {}", folder.native());
    out_->push(std::move(text));
  }

 private:
  testutil::Recorder<std::string>* out_;
};

// One show folder under test: base/show/Media/Assets and base/outside, the
// PathSink that stands in for its workspace, and its monitor.
struct Show {
  fs::path base;
  testutil::Recorder<std::string> changed;
  std::optional<actor::Address<PathSink>> sink;
  std::optional<actor::Address<MonitorActor>> monitor;

  fs::path assets() const { return base / "show/Media/Assets"; }
  fs::path outside() const { return base / "outside"; }
  fs::path sentinel() const { return assets() / "~sentinel"; }  // sorts after every other path

  void write_sentinel() const { write_file(sentinel()); }

  // Everything posted until the sentinel's change came through, sentinel left
  // out. Events reach the monitor in order, and the sentinel's quiet time ends
  // last, so nothing of what came before it is still on its way.
  std::vector<std::string> changes_until_sentinel() {
    // EXPECT rather than ASSERT, so a timeout still returns what was recorded and the comparison
    // shows it.
    EXPECT_TRUE(changed.wait_for([&](const std::string& p) { return p == sentinel().string(); }));
    std::vector<std::string> paths = changed.items();
    std::erase(paths, sentinel().string());
    // Sorting removes any dependence on batch order. Each scenario's `expected` list must
    // therefore already be sorted.
    std::sort(paths.begin(), paths.end());
    return paths;
  }
};

// An event loop on a thread of its own, and show folders on it; `show` is the
// one every test has.
class MonitorActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The work guard keeps io.run() from returning while no handler is pending.
    loop = std::thread([this] { io.run(); });
    show = &add_show("main");
  }
  void TearDown() override {
    for (auto& s : shows) {
      // Addresses are dropped while the loop still runs, so the actors can wind down on it.
      s->monitor.reset();
      s->sink.reset();
    }
    // The guard is released before stopping, and the thread is joined last.
    work.reset();
    io.stop();
    loop.join();
  }

  // Runs f on the event loop and waits for its result. Actors are started
  // there, as the service does.
  template <typename F>
  auto on_loop(F f) {
    auto promise = std::make_shared<std::promise<decltype(f())>>();
    auto result = promise->get_future();
    // result.get() blocks the caller until f has run on the loop. Calling on_loop from the loop
    // thread itself would therefore never return.
    asio::post(io, [promise, f = std::move(f)]() mutable { promise->set_value(f()); });
    return result.get();
  }

  Show& add_show(const std::string& name) {
    auto added = std::make_unique<Show>();
    added->base = dir / name;
    fs::create_directories(added->assets());
    fs::create_directories(added->outside());
    testutil::Recorder<std::string>* out = &added->changed;
    // Capturing by reference works here because on_loop waits for the lambda to finish.
    added->sink = on_loop([&] { return actor::start<PathSink>(io.get_executor(), out); });
    shows.push_back(std::move(added));
    return *shows.back();
  }

  std::expected<actor::Address<MonitorActor>, MonitorError> start_at(
      const Show& s, const fs::path& folder, std::chrono::milliseconds quiet = kQuiet) {
    return on_loop([&] {
      // The sink is passed twice, as the PathChanged and the RescanFolders recipient, so rescans
      // land in `changed` too.
      return MonitorActor::start(io.get_executor(), folder, s.sink->downgrade(), quiet, s.sink->downgrade());
    });
  }

  void start_monitor(Show& s, std::chrono::milliseconds quiet = kQuiet) {
    auto started = start_at(s, s.assets(), quiet);
    ASSERT_TRUE(started) << started.error().to_string();
    s.monitor = std::move(*started);
  }

  // Runs a request to the monitor on the loop and waits for its answer; every
  // message posted to the monitor before it has been handled by then.
  std::set<fs::path> watched() {
    auto answer = asio::co_spawn(
        io,
        [m = *show->monitor]() -> asio::awaitable<std::set<fs::path>> {
          // A failed send yields an empty set instead of an error.
          auto reply = co_await m.send(GetWatched{});
          co_return reply.value_or(std::set<fs::path>{});
        },
        asio::use_future);
    return answer.get();
  }
  void request(WatchRequest request) {
    ASSERT_TRUE(show->monitor->post(std::move(request)));
    // Used as a barrier, so the watch is in place before the test writes files.
    watched();
  }

  TempDir dir;
  std::vector<std::unique_ptr<Show>> shows;  // outlive the loop and its actors
  Show* show = nullptr;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread loop;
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
       // Fifty writes inside one quiet time must collapse to one PathChanged.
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
  // All scenarios at once, each in a show folder of its own: one quiet time
  // for all, and a long one, so that a busy machine does not split a burst.
  constexpr std::chrono::milliseconds kLongQuiet{1500};
  std::vector<Show*> runs;
  for (const Scenario& s : kScenarios) {
    // All monitors start before any scenario acts, so the scenarios share one quiet-time window.
    Show& run = add_show("scenario" + std::to_string(runs.size()));
    s.prepare(run.assets(), run.outside());
    start_monitor(run, kLongQuiet);
    runs.push_back(&run);
  }
  for (std::size_t i = 0; i < runs.size(); ++i)
    kScenarios[i].act(runs[i]->assets(), runs[i]->outside());
  for (Show* run : runs) run->write_sentinel();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(kScenarios[i].name);
    std::vector<std::string> expected;
    for (const auto& rel : kScenarios[i].expected)
      expected.push_back((runs[i]->base / rel).string());
    EXPECT_EQ(runs[i]->changes_until_sentinel(), expected);
  }
}

TEST_F(MonitorActorTest, SingleFileOutsideIsSeenWhenAnEditorReplacesIt) {
  write_file(show->outside() / "song.mp3");
  start_monitor(*show);
  request(WatchRequest::watch({show->outside() / "song.mp3"}));

  // Simulates an editor that writes a temporary file and renames it over the original. other.mp3
  // shares the folder but is not reported, since only song.mp3 is watched there.
  write_file(show->outside() / "song.mp3.part", "new");
  write_file(show->outside() / "other.mp3");
  fs::rename(show->outside() / "song.mp3.part", show->outside() / "song.mp3");
  show->write_sentinel();
  EXPECT_EQ(show->changes_until_sentinel(),
            std::vector<std::string>{(show->outside() / "song.mp3").string()});
}

TEST_F(MonitorActorTest, UnwatchOfOneOfTwoFilesInAFolderKeepsTheOther) {
  write_file(show->outside() / "a.mov");
  write_file(show->outside() / "b.mov");
  start_monitor(*show);
  request(WatchRequest::watch({show->outside() / "a.mov", show->outside() / "b.mov"}));
  // After this unwatch, a.mov is not reported even though b.mov in the same folder stays watched.
  request(WatchRequest::unwatch({show->outside() / "a.mov"}));
  EXPECT_EQ(watched(), std::set<fs::path>{show->outside() / "b.mov"});

  write_file(show->outside() / "a.mov");
  write_file(show->outside() / "b.mov");
  show->write_sentinel();
  EXPECT_EQ(show->changes_until_sentinel(),
            std::vector<std::string>{(show->outside() / "b.mov").string()});
}

TEST_F(MonitorActorTest, LogsItsStartAndEachSummary) {
  // Capture starts before the monitor, so the start message is recorded.
  zqlog::Capture capture;
  start_monitor(*show);
  write_file(show->assets() / "a.mov");
  ASSERT_TRUE(show->changed.wait_for(
      [&](const std::string& p) { return p == (show->assets() / "a.mov").string(); }));

  auto events = capture.events();
  auto find = [&](const char* message) {
    return std::find_if(events.begin(), events.end(),
                        [&](const zqlog::CapturedEvent& e) { return e.message == message; });
  };
  auto starting = find("Starting monitor actor for FileWatcher at path.");
  ASSERT_NE(starting, events.end());
  EXPECT_EQ(starting->level, Level::Debug);
  EXPECT_EQ(starting->target, kActor);
  EXPECT_EQ(starting->field("path"), show->assets().string());
  auto summary = find("Summarized event paths from watcher.");
  ASSERT_NE(summary, events.end());
  EXPECT_EQ(summary->level, Level::Debug);
  EXPECT_EQ(summary->target, kActor);
  // The summary field renders the path set as braces around quoted paths, e.g.
  // {"/base/show/Media/Assets/a.mov"}.
  EXPECT_EQ(summary->field("summarized_paths"),
            "{\"" + (show->assets() / "a.mov").string() + "\"}");
}

TEST_F(MonitorActorTest, MissingAssetsFolderDoesNotStart) {
  fs::remove(show->assets());
  auto started = start_at(*show, show->assets());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(),
            "Notify error: No such file or directory (os error 2) about [\"" +
                show->assets().string() + "\"]");
}

TEST_F(MonitorActorTest, ErrorBatchIsLoggedAndWatchingGoesOn) {
  zqlog::Capture capture;
  write_file(show->assets() / "still.mov");
  start_monitor(*show);
  // Injects an error batch directly, bypassing the watcher.
  ASSERT_TRUE(show->monitor->post(
      WatcherEvents{WatchBatch(std::unexpect, {WatchError::queue_overflow()})}));
  ASSERT_TRUE(eventually([&] {
    return capture.contains(Level::Error, kActor, "Received errors event from watcher.");
  }));
  auto events = capture.events();
  auto logged = std::find_if(events.begin(), events.end(), [](const zqlog::CapturedEvent& e) {
    return e.message == "Received errors event from watcher.";
  });
  ASSERT_NE(logged, events.end());
  // The overflow error's text mentions fs.inotify.max_queued_events.
  EXPECT_NE(logged->field("err").value_or("").find("fs.inotify.max_queued_events"),
            std::string::npos);

  write_file(show->assets() / "still.mov");
  show->write_sentinel();
  EXPECT_EQ(show->changes_until_sentinel(),
            std::vector<std::string>{(show->assets() / "still.mov").string()});
}

TEST_F(MonitorActorTest, BatchForAWorkspaceThatIsGoneIsDropped) {
  zqlog::Capture capture;
  start_monitor(*show);
  actor::WeakAddress<PathSink> workspace = show->sink->downgrade();
  show->sink.reset();  // the workspace's last address
  // Waits until the sink actor has actually stopped, so the monitor's upgrade fails.
  ASSERT_TRUE(eventually([&] { return !workspace.upgrade(); }));

  // Events and errors alike, from the watcher and from a real change.
  ASSERT_TRUE(show->monitor->post(WatcherEvents{
      WatchBatch(std::vector<WatchEvent>{{EventKind::Create, ModifyKind::None, {"/m/a.mov"}}})}));
  ASSERT_TRUE(show->monitor->post(
      WatcherEvents{WatchBatch(std::unexpect, {WatchError::queue_overflow()})}));
  write_file(show->assets() / "late.mov");
  auto dropped = [&] {
    auto events = capture.events();
    return std::count_if(events.begin(), events.end(), [](const zqlog::CapturedEvent& e) {
      return e.level == Level::Error && e.target == kActor &&
             e.message == "Recipient on monitor has been dropped" && e.fields.empty();
    });
  };
  // Three messages each log the drop: the injected event batch, the injected error batch and the
  // real write of late.mov.
  EXPECT_TRUE(eventually([&] { return dropped() == 3; }));
  EXPECT_TRUE(show->changed.items().empty());
  EXPECT_FALSE(capture.contains(Level::Debug, kActor, "Summarized event paths from watcher."));
  EXPECT_FALSE(capture.contains(Level::Error, kActor, "Received errors event from watcher."));
}

// A watch set again reaches the workspace as folders to rescan, and the
// watching goes on at the path.
TEST_F(MonitorActorTest, AssetsFolderMadeAgainIsRescannedAndWatched) {
  zqlog::Capture capture;
  start_monitor(*show);
  // Deleting and re-creating the folder resets its watch. The workspace should then receive
  // "rescan watch set again: <folder>".
  fs::remove_all(show->assets());
  fs::create_directories(show->assets());
  const std::string rescan = "rescan watch set again: " + show->assets().string();
  ASSERT_TRUE(show->changed.wait_for([&](const std::string& p) { return p == rescan; }));
  EXPECT_TRUE(capture.contains(Level::Debug, kWatcher, "Watch set again."));
  write_file(show->assets() / "new.mov");
  show->write_sentinel();
  // After sorting, the absolute path ("/...new.mov") comes before "rescan ...", since '/' sorts
  // before 'r'.
  EXPECT_EQ(show->changes_until_sentinel(), (std::vector<std::string>{(show->assets() / "new.mov").string(), rescan}));

  // A check of a watch that is where it was finds nothing to do.
  show->changed.clear();
  // The watch is where it was, so the check posts nothing before the sentinel.
  ASSERT_TRUE(show->monitor->post(CheckWatches{}));
  show->write_sentinel();
  EXPECT_TRUE(show->changes_until_sentinel().empty());
}

TEST(ForwardWatcherEventsTest, MonitorThatIsGoneIsLogged) {
  zqlog::Capture capture;
  // A default WeakAddress never upgrades, so this takes the dropped-monitor path.
  forward_watcher_events(actor::WeakAddress<MonitorActor>(), WatchBatch(std::vector<WatchEvent>{}));
  EXPECT_TRUE(capture.contains(Level::Error, kWatcher, "Recipient has been dropped"));
}

}  // namespace
}  // namespace quorvel::monitor
