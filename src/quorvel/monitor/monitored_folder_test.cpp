/*
 * Tests MonitoredFolder::open and its watch and unwatch calls on real temporary folders. A missing
 * folder must fail with a Notify error. Failed, dropped and working watchers must leave no file
 * descriptor open. Events must come for the whole folder tree and for single files outside it.
 * Each watch or unwatch must log once and leave the watched set as expected. PathLog turns each
 * delivered batch into path texts or error texts, and saw() waits on those.
 */
#include "quorvel/monitor/monitor_actor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "quorvel/monitor/test_support.h"
#include "zqlog/capture.h"

namespace quorvel::monitor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testutil::TempDir;
using testutil::write_file;

// Passed as the last argument of every open call; kept short so batches arrive well within the
// Recorder's wait limit.
constexpr milliseconds kQuiet{100};

// Every path of every event batch, as text.
struct PathLog {
  testutil::Recorder<std::string> paths;
  testutil::Recorder<std::string> errors;

  DebouncedWatcher::Handler handler() {
    // The lambda captures this, so the PathLog must outlive every watcher made from it; each test
    // declares the log before its watcher for that reason.
    return [this](WatchBatch batch) {
      // A failed batch holds a list of errors: each one's text goes to errors, and none of its
      // paths are recorded.
      if (!batch) {
        for (const auto& e : batch.error()) errors.push(e.to_string());
        return;
      }
      for (const auto& event : *batch)
        for (const auto& path : event.paths) paths.push(path.string());
    };
  }
  bool saw(const fs::path& path) {
    // Checks the paths seen so far and waits for more, up to kWaitLimit; false if no match came by
    // then.
    return paths.wait_for([&](const std::string& p) { return p == path.string(); });
  }
};

TEST(MonitoredFolderTest, MissingFolderIsANotifyError) {
  TempDir dir;
  PathLog log;
  // Media/Assets is never created under the fresh TempDir, so open has nothing to watch.
  auto watcher = MonitoredFolder::open(dir / "Media/Assets", log.handler(), kQuiet);
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error().to_string(),
            "Notify error: No such file or directory (os error 2) about [\"" +
                (dir / "Media/Assets").string() + "\"]");
  // rfind with position 0 only matches at the start, so this checks that the debug text begins
  // with the PathNotFound prefix.
  EXPECT_EQ(watcher.error().debug_string().rfind("Notify(PathNotFound(", 0), 0u);
}

std::size_t open_descriptors() {
  // Counts this process's descriptors on Linux. The iterator holds one of its own while counting,
  // but it does so at every call, so comparisons cancel it out.
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(MonitoredFolderTest, DroppedOrFailedWatchersLeaveNoDescriptorBehind) {
  TempDir dir;
  fs::create_directories(dir / "Assets/sub");
  write_file(dir / "single.mov");
  PathLog log;
  const std::size_t before = open_descriptors();
  // Several rounds, so any descriptor left behind per round shows in the final count.
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(MonitoredFolder::open(dir / "missing", log.handler(), kQuiet));
    auto watcher = MonitoredFolder::open(dir / "Assets", log.handler(), kQuiet);
    ASSERT_TRUE(watcher);
    // One file exists and one does not, so this covers a watch that works and one that fails.
    watcher->watch({dir / "single.mov", dir / "missing.mov"});
    // The watcher is destroyed at the end of the round with this event possibly still pending.
    write_file(dir / "Assets/sub/x.mov");  // events still queued when it goes
  }
  // An equal count means every descriptor opened by the failed opens, the watches and the
  // destroyed watchers was closed.
  EXPECT_EQ(open_descriptors(), before);
}

TEST(MonitoredFolderTest, WatchesTheFolderTreeAndSingleFilesOutsideIt) {
  TempDir dir;
  fs::create_directories(dir / "Media/Assets/clips");
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere/outside.mov");
  PathLog log;
  auto watcher = MonitoredFolder::open(dir / "Media/Assets", log.handler(), kQuiet);
  ASSERT_TRUE(watcher) << watcher.error().to_string();
  EXPECT_EQ(watcher->path, dir / "Media/Assets");

  write_file(dir / "Media/Assets/clips/inside.mov");
  EXPECT_TRUE(log.saw(dir / "Media/Assets/clips/inside.mov"));

  watcher->watch({dir / "elsewhere/outside.mov"});
  write_file(dir / "elsewhere/outside.mov");
  EXPECT_TRUE(log.saw(dir / "elsewhere/outside.mov"));

  watcher->unwatch({dir / "elsewhere/outside.mov"});
  write_file(dir / "elsewhere/outside.mov");
  write_file(dir / "Media/Assets/sentinel");
  // Waiting for the sentinel inside the tree gives any event from the write after unwatch time to
  // show up first.
  EXPECT_TRUE(log.saw(dir / "Media/Assets/sentinel"));
  auto seen = log.paths.items();
  // outside.mov is written three times: before the watch, while watched, and after unwatch.
  // Exactly one report means only the watched write was seen.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), (dir / "elsewhere/outside.mov").string()), 1);

  // The media folder asked for as a single path and given back: its own
  // watch, subfolders included, stays.
  watcher->watch({dir / "Media/Assets"});
  // Unwatching a path equal to the opened folder must not drop the tree watch that open made; the
  // next write below it proves this.
  watcher->unwatch({dir / "Media/Assets"});
  write_file(dir / "Media/Assets/clips/after.mov");
  EXPECT_TRUE(log.saw(dir / "Media/Assets/clips/after.mov"));
}

TEST(MonitoredFolderTest, WatchAndUnwatchKeepTheSetAndLogAsTheyShould) {
  TempDir dir;
  fs::create_directories(dir / "Assets");
  write_file(dir / "a.mov");
  PathLog log;
  auto watcher = MonitoredFolder::open(dir / "Assets", log.handler(), kQuiet);
  ASSERT_TRUE(watcher);
  const fs::path a = dir / "a.mov", missing = dir / "missing.mov", never = dir / "never.mov";
  using zqlog::Level;

  struct Step {
    const char* name;
    bool watch;  // else unwatch
    fs::path path;
    Level level;
    // Level is ignored on rows with a null message.
    const char* message;  // nullptr: nothing is logged
    bool in_set_after;
  };
  // missing.mov stays in the set after its failed watch, so a second watch only says it already
  // exists. Unwatching it logs an error yet still removes it. A path never watched logs only at
  // Debug.
  const Step steps[] = {
      {"first watch", true, a, Level::Error, nullptr, true},
      {"second watch", true, a, Level::Error, "Reference already exists", true},
      {"watch of a missing file", true, missing, Level::Error, "Error watching path", true},
      {"no second try", true, missing, Level::Error, "Reference already exists", true},
      {"unwatch of the failed path", false, missing, Level::Error, "Error unwatching path", false},
      {"unwatch of a path never watched", false, never, Level::Debug, "Reference not found", false},
      {"unwatch", false, a, Level::Error, nullptr, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // A fresh capture per step, so only what this one call logged is counted.
    zqlog::Capture capture;
    if (step.watch)
      watcher->watch({step.path});
    else
      watcher->unwatch({step.path});
    auto events = capture.events();
    if (!step.message) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, step.level);
      EXPECT_EQ(events[0].target, "quorvel::monitor::watcher");
      EXPECT_EQ(events[0].message, step.message);
      EXPECT_EQ(events[0].field("path"), step.path.string());
      // The error text is checked only on the first, failing watch of missing.mov; the retry logs
      // no err field of that kind.
      if (step.path == missing && step.watch && events[0].message == "Error watching path") {
        EXPECT_EQ(events[0].field("err"),
                  "No such file or directory (os error 2) about [\"" + missing.string() + "\"]");
      }
    }
    EXPECT_EQ(watcher->watched.contains(step.path), step.in_set_after);
  }
}

}  // namespace
}  // namespace quorvel::monitor
