/*
 * Exercises the watcher end to end on real folders in a temporary directory: each fixture test
 * lays out files, calls watch() or unwatch(), changes the disk and waits with saw(), saw_times()
 * and never_mentioned() for the events the fixture recorded, compared as described text such as
 * "modify-name old -> new". kernel_watch_count() checks how inotify watches are shared between
 * interests and released when their last interest goes. The tests outside the fixture make their
 * own watcher or call free functions: queue overflow, the text of limit errors read from a fake
 * /proc/sys tree, close-on-exec descriptors and is_within.
 */
#include "quorvel/monitor/inotify_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>

#include "quorvel/monitor/test_support.h"

namespace quorvel::monitor {
namespace {

namespace fs = std::filesystem;
using testutil::describe;
using testutil::eventually;
using testutil::TempDir;
using testutil::write_file;

using InotifyWatcherTest = testutil::RecordedWatcherTest;

// The file lies two folders down, so its create and data change are seen only if watch() gave the
// subfolder a watch of its own.
TEST_F(InotifyWatcherTest, ReportsCreateModifyRemoveInSubfolders) {
  fs::create_directories(dir / "root/sub");
  ASSERT_TRUE(watcher->watch(dir / "root", RecursiveMode::Recursive));

  write_file(dir / "root/sub/clip.mov");
  EXPECT_TRUE(saw("create " + p("root/sub/clip.mov")));
  EXPECT_TRUE(saw("modify-data " + p("root/sub/clip.mov")));
  fs::remove(dir / "root/sub/clip.mov");
  EXPECT_TRUE(saw("remove " + p("root/sub/clip.mov")));
}

// A rename inside root brings both halves of the kernel's move with one cookie and becomes one
// event with the old and new path; a move out of or into root has only one half inside, so it is
// reported with the single path that lies under root.
TEST_F(InotifyWatcherTest, PairsMovesByCookieAndReportsMovesInAndOut) {
  fs::create_directories(dir / "root");
  fs::create_directories(dir / "outside");
  write_file(dir / "root/a.png");
  write_file(dir / "outside/in.png");
  ASSERT_TRUE(watcher->watch(dir / "root", RecursiveMode::Recursive));

  fs::rename(dir / "root/a.png", dir / "root/b.png");
  EXPECT_TRUE(saw("modify-name " + p("root/a.png") + " -> " + p("root/b.png")));
  fs::rename(dir / "root/b.png", dir / "outside/b.png");
  EXPECT_TRUE(saw("modify-name " + p("root/b.png")));
  fs::rename(dir / "outside/in.png", dir / "root/in.png");
  EXPECT_TRUE(saw("modify-name " + p("root/in.png")));
}

TEST_F(InotifyWatcherTest, NewSubfolderIsWatchedAndScannedAtOnce) {
  fs::create_directories(dir / "root");
  ASSERT_TRUE(watcher->watch(dir / "root", RecursiveMode::Recursive));

  // Made faster than the reader can add watches: the scan finds what the
  // watches missed.
  fs::create_directories(dir / "root/n1/n2");
  write_file(dir / "root/n1/n2/early.wav");
  EXPECT_TRUE(saw("create " + p("root/n1/n2/early.wav")));

  // Three watches: root, n1 and n2; once all exist, late.wav is seen through n2's own watch rather
  // than through the scan.
  ASSERT_TRUE(eventually([&] { return watcher->kernel_watch_count() == 3; }));
  write_file(dir / "root/n1/n2/late.wav");
  EXPECT_TRUE(saw("create " + p("root/n1/n2/late.wav")));
}

TEST_F(InotifyWatcherTest, FolderMovedInIsWatchedAndMovedOutIsDropped) {
  fs::create_directories(dir / "root");
  fs::create_directories(dir / "outside/pack/deep");
  write_file(dir / "outside/pack/deep/old.jpg");
  ASSERT_TRUE(watcher->watch(dir / "root", RecursiveMode::Recursive));

  // The folder moved in is reported as renamed, and the scan right after its watch is added
  // reports what it already held as created.
  fs::rename(dir / "outside/pack", dir / "root/pack");
  EXPECT_TRUE(saw("modify-name " + p("root/pack")));
  EXPECT_TRUE(saw("create " + p("root/pack/deep/old.jpg")));
  // root, pack and deep.
  ASSERT_TRUE(eventually([&] { return watcher->kernel_watch_count() == 3; }));
  write_file(dir / "root/pack/deep/new.jpg");
  EXPECT_TRUE(saw("create " + p("root/pack/deep/new.jpg")));

  fs::rename(dir / "root/pack", dir / "outside/gone");
  // The second name change of root/pack is the move out; the first was the move in.
  EXPECT_TRUE(saw_times("modify-name " + p("root/pack"), 2));
  // Moving the folder out drops the watches of pack and deep, leaving root's alone.
  ASSERT_TRUE(eventually([&] { return watcher->kernel_watch_count() == 1; }));
  write_file(dir / "outside/gone/deep/after.jpg");
  write_file(dir / "root/sentinel");  // events come in order: this one is last
  EXPECT_TRUE(saw("create " + p("root/sentinel")));
  // after.jpg was written before the sentinel, so had its event come it would already be recorded.
  EXPECT_TRUE(never_mentioned("after.jpg"));
}

TEST_F(InotifyWatcherTest, RenamedSubfolderIsWatchedUnderItsNewName) {
  fs::create_directories(dir / "root/before");
  ASSERT_TRUE(watcher->watch(dir / "root", RecursiveMode::Recursive));

  fs::rename(dir / "root/before", dir / "root/after");
  // The subfolder's watch follows the rename, so the file made next is reported under the new name
  // and never under the old one.
  EXPECT_TRUE(saw("modify-name " + p("root/before") + " -> " + p("root/after")));
  write_file(dir / "root/after/f");
  EXPECT_TRUE(saw("create " + p("root/after/f")));
  EXPECT_TRUE(never_mentioned("before/f"));
}

TEST_F(InotifyWatcherTest, DeletedSubfolderDropsItsWatch) {
  fs::create_directories(dir / "root/sub");
  ASSERT_TRUE(watcher->watch(dir / "root", RecursiveMode::Recursive));
  // One watch for root and one for sub.
  EXPECT_EQ(watcher->kernel_watch_count(), 2u);

  fs::remove(dir / "root/sub");
  EXPECT_TRUE(saw("remove " + p("root/sub")));
  // The deleted folder's watch goes, and unwatch() then releases the last one.
  EXPECT_TRUE(eventually([&] { return watcher->kernel_watch_count() == 1; }));
  EXPECT_TRUE(watcher->unwatch(dir / "root"));
  EXPECT_EQ(watcher->kernel_watch_count(), 0u);
}

TEST_F(InotifyWatcherTest, SingleFileSeesReplaceByRenameAndNotItsNeighbours) {
  write_file(dir / "song.mp3");
  // A single file is watched through its parent folder filtered by its name, so neighbours and the
  // temporary file must never be reported.
  ASSERT_TRUE(watcher->watch(dir / "song.mp3", RecursiveMode::NonRecursive));

  write_file(dir / "neighbour.mp3");
  write_file(dir / "song.mp3.tmp", "new content");
  fs::rename(dir / "song.mp3.tmp", dir / "song.mp3");
  // Renaming the temporary file over the watched one is reported as a name change of the watched
  // name only.
  EXPECT_TRUE(saw("modify-name " + p("song.mp3")));

  // Still watched after its inode was replaced.
  write_file(dir / "song.mp3");
  EXPECT_TRUE(saw("modify-data " + p("song.mp3")));
  EXPECT_TRUE(never_mentioned("neighbour"));
  EXPECT_TRUE(never_mentioned(".tmp"));
}

TEST_F(InotifyWatcherTest, UnwatchOfOneFileKeepsTheSharedWatchForTheOther) {
  write_file(dir / "a.mov");
  write_file(dir / "b.mov");
  ASSERT_TRUE(watcher->watch(dir / "a.mov", RecursiveMode::NonRecursive));
  ASSERT_TRUE(watcher->watch(dir / "b.mov", RecursiveMode::NonRecursive));
  EXPECT_EQ(watcher->kernel_watch_count(), 1u);  // one inode, one inotify watch

  // The parent folder's watch stays, held by b.mov's interest alone.
  ASSERT_TRUE(watcher->unwatch(dir / "a.mov"));
  EXPECT_EQ(watcher->kernel_watch_count(), 1u);
  write_file(dir / "a.mov");
  write_file(dir / "b.mov");
  EXPECT_TRUE(saw("modify-data " + p("b.mov")));
  EXPECT_TRUE(never_mentioned("a.mov"));

  ASSERT_TRUE(watcher->unwatch(dir / "b.mov"));
  EXPECT_EQ(watcher->kernel_watch_count(), 0u);
}

TEST_F(InotifyWatcherTest, FileInsideTheRecursiveFolderIsReportedOnce) {
  fs::create_directories(dir / "root");
  write_file(dir / "root/x.png");
  ASSERT_TRUE(watcher->watch(dir / "root", RecursiveMode::Recursive));
  ASSERT_TRUE(watcher->watch(dir / "root/x.png", RecursiveMode::NonRecursive));
  // The file's interest lands on the watch root already has, so no second inotify watch is added.
  EXPECT_EQ(watcher->kernel_watch_count(), 1u);

  write_file(dir / "root/x.png");
  EXPECT_TRUE(saw("modify-data " + p("root/x.png")));
  // Unwatching the file leaves root's recursive interest whole, so new files in root are still
  // seen.
  ASSERT_TRUE(watcher->unwatch(dir / "root/x.png"));
  write_file(dir / "root/y.png");
  EXPECT_TRUE(saw("create " + p("root/y.png")));
}

TEST_F(InotifyWatcherTest, UnwatchUndoesOnlyTheLatestWatchOfAPath) {
  // The folder watched with its subfolders, then the same folder once more on
  // its own: taking the second watch back keeps the first whole.
  fs::create_directories(dir / "root/sub");
  ASSERT_TRUE(watcher->watch(dir / "root", RecursiveMode::Recursive));
  ASSERT_TRUE(watcher->watch(dir / "root", RecursiveMode::NonRecursive));
  // The non-recursive watch adds only an interest to root's existing watch, so the count stays at
  // root plus sub.
  EXPECT_EQ(watcher->kernel_watch_count(), 2u);
  ASSERT_TRUE(watcher->unwatch(dir / "root"));
  // The latest watch() of root was the non-recursive one; undoing it leaves the recursive watch
  // and both kernel watches.
  EXPECT_EQ(watcher->kernel_watch_count(), 2u);

  write_file(dir / "root/sub/deep.mov");
  EXPECT_TRUE(saw("create " + p("root/sub/deep.mov")));
  write_file(dir / "root/top.mov");
  EXPECT_TRUE(saw("create " + p("root/top.mov")));

  ASSERT_TRUE(watcher->unwatch(dir / "root"));
  EXPECT_EQ(watcher->kernel_watch_count(), 0u);
  // Two watch() calls were undone, so a third unwatch() has nothing left and fails.
  EXPECT_FALSE(watcher->unwatch(dir / "root"));
}

TEST_F(InotifyWatcherTest, RefusesWhatCannotBeWatched) {
  write_file(dir / "there");
  ASSERT_TRUE(watcher->watch(dir / "there", RecursiveMode::NonRecursive));

  struct Case {
    const char* name;
    std::function<std::expected<void, WatchError>()> call;
    WatchErrorKind kind;
    std::string text;
  };
  // Each case is a call that must fail, with the kind and the exact text the error gives, naming
  // the path asked about.
  const Case cases[] = {
      {"missing path", [&] { return watcher->watch(dir / "missing", RecursiveMode::Recursive); },
       WatchErrorKind::PathNotFound,
       "No such file or directory (os error 2) about [\"" + p("missing") + "\"]"},
      {"missing file in a missing folder",
       [&] { return watcher->watch(dir / "none/file", RecursiveMode::NonRecursive); },
       WatchErrorKind::PathNotFound,
       "No such file or directory (os error 2) about [\"" + p("none/file") + "\"]"},
      {"unwatch of an unknown path", [&] { return watcher->unwatch(dir / "other"); },
       WatchErrorKind::WatchNotFound, "Path is not watched about [\"" + p("other") + "\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().to_string(), c.text);
  }
  // The failed calls left nothing behind: only the watch of the folder holding "there" remains.
  EXPECT_EQ(watcher->kernel_watch_count(), 1u);
}

TEST_F(InotifyWatcherTest, RefusesAPathHoldingANulByte) {
  // The text before the NUL names the watched folder itself: it must not be watched instead.
  const fs::path with_nul(dir.path().native() + std::string("\0/x", 3));
  auto result = watcher->watch(with_nul, RecursiveMode::Recursive);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, WatchErrorKind::Io);
  EXPECT_EQ(result.error().message, "file name contained an unexpected NUL byte");
  // The error names the whole path as given, NUL included.
  EXPECT_EQ(result.error().paths, std::vector<fs::path>{with_nul});
  EXPECT_EQ(watcher->kernel_watch_count(), 0u);
}

TEST(InotifyOverflowTest, FullKernelQueueIsAnErrorThatNamesTheLimit) {
  std::ifstream setting("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  // Skipped when the limit cannot be read or is too large to fill in reasonable time.
  if (!(setting >> limit) || limit > 100000)
    GTEST_SKIP() << "queue limit too large to fill quickly";

  TempDir dir;
  testutil::Recorder<std::string> log;
  std::promise<void> gate;
  std::shared_future<void> open_gate = gate.get_future().share();
  // Its destructor opens the gate when the scope ends, also when an ASSERT inside returns early,
  // so the sink never stays blocked.
  struct Opener {
    std::promise<void>& gate;
    ~Opener() { gate.set_value(); }
  };
  auto created = InotifyWatcher::create([&](std::expected<WatchEvent, WatchError> item) {
    // The sink blocks every event until the gate opens, so the kernel's queue fills while the
    // files are written.
    open_gate.wait();  // the reader stalls while the kernel's queue fills up
    // Only errors and the event about the file named "after" are logged; the many events on a and
    // b are dropped.
    if (!item)
      log.push("error " + item.error().to_string());
    else if (item->paths.back().filename() == "after")
      log.push(describe(*item));
  });
  ASSERT_TRUE(created);
  std::unique_ptr<InotifyWatcher> watcher = std::move(*created);
  {
    Opener opener{gate};
    ASSERT_TRUE(watcher->watch(dir.path(), RecursiveMode::Recursive));
    // Alternating files, so that the kernel cannot merge repeated events; and
    // more than the limit plus what the reader's one read (64 KiB, at least 32
    // bytes an event) may have taken before it stalled.
    for (long i = 0; i < limit + 4096; ++i) write_file(dir / (i % 2 ? "a" : "b"));
  }
  // The overflow comes to the sink as an error whose text names the kernel setting to raise.
  EXPECT_TRUE(log.wait_for([](const std::string& item) {
    return item.starts_with("error ") &&
           item.find("fs.inotify.max_queued_events") != std::string::npos;
  }));
  // Watching goes on after the overflow.
  write_file(dir / "after");
  EXPECT_TRUE(log.wait_for(
      [&](const std::string& item) { return item == "create " + (dir / "after").string(); }));
}

// Each limit error, whether from an errno or a queue overflow, gets its kind and names the kernel
// setting behind it.
TEST(WatchErrorTest, LimitsNameTheirKernelSetting) {
  struct Case {
    WatchError error;
    WatchErrorKind kind;
    const char* setting;
  };
  const Case cases[] = {
      {WatchError::from_errno(ENOSPC, "/m"), WatchErrorKind::WatchLimit,
       "fs.inotify.max_user_watches"},
      {WatchError::from_errno(EMFILE, "/m"), WatchErrorKind::InstanceLimit,
       "fs.inotify.max_user_instances"},
      {WatchError::queue_overflow(), WatchErrorKind::QueueOverflow, "fs.inotify.max_queued_events"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_NE(c.error.to_string().find(c.setting), std::string::npos) << c.error.to_string();
  }
  // Other errnos become Io errors whose debug text holds the system message and the paths.
  EXPECT_EQ(WatchError::from_errno(EACCES, "/m").debug_string(),
            "Io(\"Permission denied (os error 13)\", [\"/m\"])");
}

// The limit named is the one in force: a user namespace's own, when it is
// the lower, else the kernel's setting; without a value when none reads.
TEST(WatchErrorTest, LimitTextNamesTheLowerOfTheKernelsAndTheNamespacesSetting) {
  struct Case {
    const char* name;
    const char* kernel;     // fs/inotify/<name>, or nullptr: none
    const char* namespace_;  // user/<counterpart>, or nullptr: none
    const char* expected;
  };
  // The lower of the two values wins (1000 below 192499); on a tie (128 and 128) the kernel's
  // setting is named; with neither file only the setting's name is given.
  const Case cases[] = {
      {"max_user_watches", "192499", "1000", "user.max_inotify_watches = 1000"},
      {"max_user_watches", "8192", "1048576", "fs.inotify.max_user_watches = 8192"},
      {"max_user_watches", "8192", nullptr, "fs.inotify.max_user_watches = 8192"},
      {"max_user_watches", nullptr, "500", "user.max_inotify_watches = 500"},
      {"max_user_watches", nullptr, nullptr, "fs.inotify.max_user_watches"},
      {"max_user_instances", "128", "64", "user.max_inotify_instances = 64"},
      {"max_user_instances", "128", "128", "fs.inotify.max_user_instances = 128"},
      {"max_queued_events", "16384", nullptr, "fs.inotify.max_queued_events = 16384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.kernel ? c.kernel : "-") + " " + (c.namespace_ ? c.namespace_ : "-"));
    TempDir dir;
    const fs::path proc_sys = dir / "sys";
    fs::create_directories(proc_sys / "fs/inotify");
    fs::create_directories(proc_sys / "user");
    const std::string name = c.name;
    // The namespace's file for a limit has its own name under user/; only the two per-user limits
    // have one here.
    const std::string own = name == "max_user_watches" ? "max_inotify_watches" : "max_inotify_instances";
    if (c.kernel) std::ofstream(proc_sys / "fs/inotify" / name) << c.kernel << "\n";
    if (c.namespace_) std::ofstream(proc_sys / "user" / own) << c.namespace_ << "\n";
    // The fake tree stands in for /proc/sys, so the text is built from the files written just
    // above.
    EXPECT_EQ(inotify_limit_text(name, proc_sys), c.expected);
  }
}

TEST_F(InotifyWatcherTest, DescriptorsAreCloseOnExec) {
  int checked = 0;
  // Every open descriptor is looked at; only inotify instances and eventfds are checked for
  // FD_CLOEXEC.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec).string();
    if (target != "anon_inode:inotify" && target != "anon_inode:[eventfd]") continue;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    ++checked;
  }
  // At least two must be found, so the test cannot pass by finding none.
  EXPECT_GE(checked, 2);
}

TEST(IsWithinTest, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* base;
    bool within;
  };
  // Whole path components are compared: /a/bc is not within /a/b, a path is within itself, and a
  // trailing slash on the base does not matter.
  const Case cases[] = {
      {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b", true},    {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/a/b/c", "/a/b/", true}, {"/x/b", "/a/b", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_within(c.path, c.base), c.within) << c.path << " in " << c.base;
}

}  // namespace
}  // namespace quorvel::monitor
