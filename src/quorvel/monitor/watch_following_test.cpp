// Watches that follow their folders, with the real inotify: folders deleted
// and made again, renamed away and replaced, symbolic links, a full event
// queue, mounts, and the limit of watches.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>

#include "quorvel/monitor/inotify_watcher.h"
#include "quorvel/monitor/test_support.h"
#include "zqlog/capture.h"

namespace quorvel::monitor {
namespace {

namespace fs = std::filesystem;
using testutil::describe;
using testutil::eventually;
using testutil::TempDir;
using testutil::write_file;

using WatchFollowingTest = testutil::RecordedWatcherTest;

// A folder that is watched, deleted and made again is watched again: the
// watched folder itself, a subfolder, and the folder of a single file.
TEST_F(WatchFollowingTest, AFolderDeletedAndMadeAgainIsWatchedAgain) {
  fs::create_directories(dir / "assets/sub");
  fs::create_directories(dir / "outside/deep/folder");
  write_file(dir / "outside/deep/folder/clip.mov");
  ASSERT_TRUE(watcher->watch(dir / "assets", RecursiveMode::Recursive));
  ASSERT_TRUE(watcher->watch(dir / "outside/deep/folder/clip.mov", RecursiveMode::NonRecursive));

  fs::remove_all(dir / "assets/sub");
  fs::create_directories(dir / "assets/sub");
  write_file(dir / "assets/sub/a.mov");
  EXPECT_TRUE(saw("create " + p("assets/sub/a.mov")));

  fs::remove_all(dir / "assets");
  fs::remove_all(dir / "outside/deep");  // two levels: the parent goes too
  fs::create_directories(dir / "assets/sub");
  fs::create_directories(dir / "outside/deep/folder");
  EXPECT_TRUE(rescanned_folder(p("assets")));
  EXPECT_TRUE(rescanned_folder(p("outside/deep/folder")));
  EXPECT_EQ(watcher->kernel_watch_count(), 3u);
  write_file(dir / "assets/sub/b.mov");
  EXPECT_TRUE(saw("create " + p("assets/sub/b.mov")));
  write_file(dir / "outside/deep/folder/clip.mov");
  EXPECT_TRUE(saw("create " + p("outside/deep/folder/clip.mov")));
  write_file(dir / "outside/deep/folder/neighbour.mov");
  sync_on(dir / "assets/sentinel");
  EXPECT_TRUE(never_mentioned("neighbour"));
}

// A watched folder renamed away, another put in its place: nothing that
// happens in the renamed folder is reported under the old path, and the new
// folder is watched.
TEST_F(WatchFollowingTest, AFolderRenamedAwayAndReplacedIsWatchedAtItsPath) {
  fs::create_directories(dir / "assets");
  fs::create_directories(dir / "outside/folder");
  write_file(dir / "assets/clip.mov");
  write_file(dir / "outside/folder/song.mp3");
  ASSERT_TRUE(watcher->watch(dir / "assets", RecursiveMode::Recursive));
  ASSERT_TRUE(watcher->watch(dir / "outside/folder/song.mp3", RecursiveMode::NonRecursive));

  fs::rename(dir / "assets", dir / "assets.old");
  fs::rename(dir / "outside/folder", dir / "outside/folder.old");
  fs::create_directories(dir / "assets");
  fs::create_directories(dir / "outside/folder");
  EXPECT_TRUE(rescanned_folder(p("assets")));
  EXPECT_TRUE(rescanned_folder(p("outside/folder")));
  EXPECT_EQ(watcher->kernel_watch_count(), 2u);
  write_file(dir / "assets.old/clip.mov");
  write_file(dir / "outside/folder.old/song.mp3");
  sync_on(dir / "assets/sentinel");
  EXPECT_TRUE(never_mentioned("clip.mov"));
  EXPECT_TRUE(never_mentioned("song.mp3"));
  write_file(dir / "outside/folder/song.mp3");
  EXPECT_TRUE(saw("create " + p("outside/folder/song.mp3")));
}

// Symbolic links inside a watched folder are followed, folders and files
// alike; a change behind a link is reported under the link's path.
TEST_F(WatchFollowingTest, SymbolicLinksAreFollowedAndReportedAsTheirOwnPath) {
  fs::create_directories(dir / "assets");
  fs::create_directories(dir / "elsewhere/real/deep");
  write_file(dir / "elsewhere/target.mov");
  fs::create_directory_symlink(dir / "elsewhere/real", dir / "assets/linked");
  fs::create_symlink(dir / "elsewhere/target.mov", dir / "assets/clip.mov");
  ASSERT_TRUE(watcher->watch(dir / "assets", RecursiveMode::Recursive));

  write_file(dir / "elsewhere/real/deep/a.mov");
  EXPECT_TRUE(saw("create " + p("assets/linked/deep/a.mov")));
  write_file(dir / "elsewhere/target.mov");
  EXPECT_TRUE(saw("modify-data " + p("assets/clip.mov")));

  // A link made later is followed too; one that goes is no longer.
  fs::create_directories(dir / "elsewhere/later");
  fs::create_directory_symlink(dir / "elsewhere/later", dir / "assets/later");
  ASSERT_TRUE(eventually([&] { return watcher->kernel_watch_count() == 5; }));
  write_file(dir / "elsewhere/later/b.mov");
  EXPECT_TRUE(saw("create " + p("assets/later/b.mov")));
  fs::remove(dir / "assets/linked");
  fs::remove(dir / "assets/clip.mov");
  ASSERT_TRUE(eventually([&] { return watcher->kernel_watch_count() == 2; }));
  sync_on(dir / "assets/first sentinel");  // the removals' own events are in
  log.clear();
  write_file(dir / "elsewhere/real/deep/c.mov");
  write_file(dir / "elsewhere/target.mov");
  sync_on(dir / "assets/sentinel");
  EXPECT_TRUE(never_mentioned("c.mov"));
  EXPECT_TRUE(never_mentioned("clip.mov"));
}

TEST_F(WatchFollowingTest, SymbolicLinkCyclesAreWatchedOnce) {
  fs::create_directories(dir / "assets/sub");
  fs::create_directory_symlink(dir / "assets", dir / "assets/loop");
  fs::create_directory_symlink(dir / "assets", dir / "assets/sub/up");
  fs::create_directory_symlink(dir / "assets/sub", dir / "assets/sub/self");
  ASSERT_TRUE(watcher->watch(dir / "assets", RecursiveMode::Recursive));
  EXPECT_EQ(watcher->kernel_watch_count(), 2u);
  write_file(dir / "assets/sub/a.mov");
  EXPECT_TRUE(saw("create " + p("assets/sub/a.mov")));
  // A cycle made later does not run away either.
  fs::create_directory_symlink(dir / "assets", dir / "assets/sub/again");
  sync_on(dir / "assets/sentinel");
  EXPECT_EQ(watcher->kernel_watch_count(), 2u);
}

// The reader stalls while the kernel's queue overflows: the changes made
// meanwhile are lost, but a folder made then is watched once the reader
// catches up.
TEST(WatchOverflowTest, FoldersMadeDuringAnOverflowAreWatchedAfterIt) {
  std::ifstream setting("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(setting >> limit) || limit > 100000) GTEST_SKIP() << "queue limit too large to fill quickly";

  TempDir dir;
  testutil::Recorder<std::string> log;
  testutil::Recorder<std::string> rescans;
  std::promise<void> gate;
  std::shared_future<void> open_gate = gate.get_future().share();
  auto created = InotifyWatcher::create(
      [&](std::expected<WatchEvent, WatchError> item) {
        open_gate.wait();
        if (!item) log.push("error " + std::string(kind_name(item.error().kind)));
        else if (item->paths.back().filename() == "after") log.push(describe(*item));
      },
      [&](Rescan rescan) { rescans.push(describe(rescan)); });
  ASSERT_TRUE(created);
  std::unique_ptr<InotifyWatcher> watcher = std::move(*created);
  fs::create_directories(dir / "assets");
  ASSERT_TRUE(watcher->watch(dir / "assets", RecursiveMode::Recursive));
  for (long i = 0; i < limit + 4096; ++i) write_file(dir / (i % 2 ? "assets/a" : "assets/b"));
  fs::create_directories(dir / "assets/during");
  gate.set_value();
  EXPECT_TRUE(log.wait_for([](const std::string& item) { return item == "error QueueOverflow"; }));
  EXPECT_TRUE(rescans.wait_for([](const std::string& item) { return item == "queue overflow: everything"; }));
  ASSERT_TRUE(testutil::eventually([&] { return watcher->kernel_watch_count() == 2; }));
  write_file(dir / "assets/during/after");
  EXPECT_TRUE(log.wait_for([&](const std::string& item) { return item == "create " + (dir / "assets/during/after").string(); }));
}

// A folder whose path changed without an event for its watch (a folder above
// it was renamed): check() finds it and watches the folder now at the path.
TEST_F(WatchFollowingTest, CheckFollowsAFolderWhoseParentWasRenamed) {
  fs::create_directories(dir / "show/Media/Assets/sub");
  ASSERT_TRUE(watcher->watch(dir / "show/Media/Assets", RecursiveMode::Recursive));
  fs::rename(dir / "show", dir / "show.old");
  fs::create_directories(dir / "show/Media/Assets");
  watcher->check();
  EXPECT_TRUE(rescanned_folder(p("show/Media/Assets")));
  EXPECT_EQ(watcher->kernel_watch_count(), 1u);
  write_file(dir / "show.old/Media/Assets/sub/old.mov");
  sync_on(dir / "show/Media/Assets/sentinel");
  EXPECT_TRUE(never_mentioned("old.mov"));
  // Nothing changed since: a check finds nothing to set again.
  const std::size_t before = rescans.items().size();
  watcher->check();
  sync_on(dir / "show/Media/Assets/sentinel2");
  EXPECT_EQ(rescans.items().size(), before);
}

// At the limit of watches, the folders that do not fit are left out with one
// WARN, and watched as soon as watches are freed.
class WatchLimitTest : public testutil::RecordedWatcherTest {
 protected:
  InotifyWatcher::Options options() const override { return InotifyWatcher::Options{3}; }
};

TEST_F(WatchLimitTest, FoldersLeftOutAreWatchedOnceWatchesAreFreed) {
  zqlog::Capture capture;
  fs::create_directories(dir / "assets/sub");
  fs::create_directories(dir / "outside/new/b");
  fs::create_directories(dir / "outside/new/c");
  ASSERT_TRUE(watcher->watch(dir / "assets", RecursiveMode::Recursive));
  fs::rename(dir / "outside/new", dir / "assets/new");  // one more fits, two do not
  sync_on(dir / "assets/sentinel");
  EXPECT_EQ(watcher->unwatched_folder_count(), 2u);
  auto logged = [&](zqlog::Level level) {
    std::vector<std::string> lines;
    for (const auto& e : capture.events())
      if (e.level == level && e.target == "quorvel::monitor::watcher")
        lines.push_back(e.message + " " + e.field("unwatched_folders").value_or(""));
    return lines;
  };
  EXPECT_EQ(logged(zqlog::Level::Warn),
            std::vector<std::string>{"Folders are not watched: the limit of inotify watches is reached. 2"});
  EXPECT_TRUE(logged(zqlog::Level::Error).empty());

  fs::remove(dir / "assets/sub");  // frees one watch
  EXPECT_TRUE(rescanned_folder(p("assets/new/b")));
  EXPECT_EQ(watcher->unwatched_folder_count(), 1u);
  fs::remove(dir / "assets/new/b");
  EXPECT_TRUE(rescanned_folder(p("assets/new/c")));
  EXPECT_EQ(watcher->unwatched_folder_count(), 0u);
  write_file(dir / "assets/new/c/clip.mov");
  EXPECT_TRUE(saw("create " + p("assets/new/c/clip.mov")));
  EXPECT_TRUE(eventually([&] { return logged(zqlog::Level::Info).size() == 1; }));
  EXPECT_EQ(logged(zqlog::Level::Info), std::vector<std::string>{"Every folder is watched again. "});
  EXPECT_EQ(logged(zqlog::Level::Warn).size(), 1u);
}

// A file system mounted over a watched folder, and unmounted again: what
// happens at the path is reported, whichever folder it names.
class WatchMountTest : public testutil::RecordedWatcherTest {
 protected:
  void SetUp() override {
    RecordedWatcherTest::SetUp();
    fs::create_directories(dir / "assets/sub");
    if (::mount("zq-test", (dir / "assets/sub").c_str(), "tmpfs", 0, "size=64k") != 0)
      GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
    ASSERT_EQ(::umount2((dir / "assets/sub").c_str(), MNT_DETACH), 0);
  }
  void TearDown() override {
    while (::umount2((dir / "assets/sub").c_str(), MNT_DETACH) == 0) {
    }
  }
};

TEST_F(WatchMountTest, MountedOverAndUnmountedFromUnderAWatchedFolder) {
  write_file(dir / "assets/sub/below.mov");
  ASSERT_TRUE(watcher->watch(dir / "assets", RecursiveMode::Recursive));
  ASSERT_EQ(::mount("zq-test", (dir / "assets/sub").c_str(), "tmpfs", 0, "size=64k"), 0);
  ASSERT_TRUE(rescanned("mounts changed " + p("assets/sub")));
  write_file(dir / "assets/sub/on-top.mov");
  EXPECT_TRUE(saw("create " + p("assets/sub/on-top.mov")));
  ASSERT_EQ(::umount2((dir / "assets/sub").c_str(), MNT_DETACH), 0);  // a walk of the watcher may hold it a moment
  // The unmount drops the watch of the file system that went (IN_IGNORED) or
  // changes the mount table, whichever comes first: either way the folder
  // below is watched again.
  const std::string sub = " " + p("assets/sub");
  EXPECT_TRUE(rescans.wait_until([&](const std::vector<std::string>& items) {
    return std::count_if(items.begin(), items.end(), [&](const std::string& item) {
             return item.ends_with(sub) || item.find(sub + ",") != std::string::npos;
           }) >= 2;
  }));
  write_file(dir / "assets/sub/below.mov");
  EXPECT_TRUE(saw("modify-data " + p("assets/sub/below.mov")));
}

}  // namespace
}  // namespace quorvel::monitor
