// The catalogue stays true to the files on disk: the comparison of recorded
// stamps with real files, and real workspaces with real inotify and the
// stand-in generator child, whose answer tells which file it read ("audio"
// or video by the file's content) and how many requests it has read (codec).
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/db/file_stamps.h"
#include "quorvel/workspace/catch_up.h"
#include "quorvel/workspace/test_generating.h"
#include "zqlog/capture.h"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using db::FileStamps;
using model::SnapshotId;
using model::SnapshotState;
using model::Uuid;
using testing::ready;
using testing::States;
using testing::wait_for;
using testing::write_file;
using std::chrono::milliseconds;

constexpr const char* kTarget = "quorvel::workspace::workspace";

// ---- the comparison ----

class CompareWithDiskTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return dir_.path() / name; }

  static db::AssetFile asset(const fs::path& url, SnapshotState state, std::optional<FileStamps> stamps) {
    const Uuid key = Uuid::new_v4();
    return db::AssetFile{key, url, {db::SnapshotStamps{SnapshotId{key, Uuid::nil()}, state, stamps}}};
  }

  zqlog::testing::TestFolder dir_;
};

TEST_F(CompareWithDiskTest, EachKindOfChangeAndWhatIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<std::optional<FileStamps>(const fs::path&)> before;  // the stamps recorded
    std::function<void(const fs::path&)> change;
    SnapshotState state;
    const char* expected;  // unchanged, changed, gone, adopt, unsettled, skipped
  };
  auto recorded = [](const fs::path& p) { return std::optional<FileStamps>(FileStamps::of_file(p)); };
  auto none = [](const fs::path&) { return std::optional<FileStamps>(); };
  auto nothing = [](const fs::path&) {};
  auto fingerprinted = [](const fs::path& p) { return std::optional<FileStamps>(FileStamps::of_file_with_fingerprint(p)); };
  // A new file with `text` and the old one's modification time, renamed over
  // it (a drive with a copy mounted at the same path looks the same).
  auto copy_over = [](const fs::path& p, const std::string& text) {
    const auto time = fs::last_write_time(p);
    const fs::path copy(p.string() + ".copy");
    write_file(copy, text);
    fs::last_write_time(copy, time);
    fs::rename(copy, p);
  };
  const std::vector<Case> cases = {
      {"unchanged", recorded, nothing, SnapshotState::Finished, "unchanged"},
      {"failed and unchanged", recorded, nothing, SnapshotState::Failed, "unchanged"},
      {"rewritten in place", recorded, [](const fs::path& p) { write_file(p, "longer content"); },
       SnapshotState::Finished, "changed"},
      {"replaced by rename",
       recorded,
       [](const fs::path& p) {
         write_file(fs::path(p.string() + ".new"), "video");
         fs::rename(p.string() + ".new", p);
       },
       SnapshotState::Finished, "changed"},
      {"gone", recorded, [](const fs::path& p) { fs::remove(p); }, SnapshotState::Finished, "gone"},
      {"back after it was rendered missing", [](const fs::path&) { return std::optional(FileStamps::missing()); },
       nothing, SnapshotState::Failed, "changed"},
      {"only another device number",
       [](const fs::path& p) {
         FileStamps s = FileStamps::of_file(p);
         s.device += 7;
         return std::optional(s);
       },
       nothing, SnapshotState::Finished, "unchanged"},
      {"the same bytes and times under another inode", fingerprinted,
       [&](const fs::path& p) { copy_over(p, "video"); }, SnapshotState::Finished, "adopt"},
      {"other bytes of the same size and times under another inode", fingerprinted,
       [&](const fs::path& p) { copy_over(p, "audio"); }, SnapshotState::Finished, "changed"},
      {"no stamps, finished", none, nothing, SnapshotState::Finished, "adopt"},
      {"no stamps, failed", none, nothing, SnapshotState::Failed, "adopt"},
      {"no stamps, finished, gone", none, [](const fs::path& p) { fs::remove(p); }, SnapshotState::Finished,
       "unchanged"},
      {"scheduled", recorded, [](const fs::path& p) { write_file(p, "other"); }, SnapshotState::Scheduled,
       "skipped"},
  };
  std::vector<db::AssetFile> assets;
  for (const Case& c : cases) {
    const fs::path path = file(c.name);
    write_file(path, "video");
    assets.push_back(asset(path, c.state, c.before(path)));
    c.change(path);
  }
  // A long settle time: every change counts as unsettled.
  const auto now = std::chrono::system_clock::now();
  const DiskComparison hurried = compare_with_disk(assets, std::chrono::hours(1), now);
  const DiskComparison found = compare_with_disk(assets, milliseconds(0), now);
  EXPECT_EQ(found.checked, cases.size() - 1);
  EXPECT_EQ(hurried.unsettled.size(), found.changed.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const db::AssetFile& a = assets[i];
    const bool changed = std::any_of(found.changed.begin(), found.changed.end(),
                                     [&](const ChangedFile& f) { return f.asset == a.asset && f.url == a.url; });
    const bool adopted = std::any_of(found.adopt.begin(), found.adopt.end(),
                                     [&](const auto& entry) { return entry.first.asset_uuid == a.asset; });
    const std::string expected = cases[i].expected;
    EXPECT_EQ(changed, expected == "changed");
    EXPECT_EQ(adopted, expected == "adopt");
    if (changed) {
      EXPECT_TRUE(std::any_of(hurried.unsettled.begin(), hurried.unsettled.end(),
                              [&](const ChangedFile& f) { return f.asset == a.asset && f.url == a.url; }));
    }
  }
}

TEST(CatchUpScopeTest, FoldersTakeWhatLiesInThemAndMergingWidens) {
  CatchUp some("watch set again", false, {"/show/Media/Assets/sub", "/outside/clip.mov"});
  EXPECT_TRUE(in_scope("/show/Media/Assets/sub/a.mov", some));
  EXPECT_TRUE(in_scope("/outside/clip.mov", some));
  EXPECT_FALSE(in_scope("/show/Media/Assets/subway/a.mov", some));
  EXPECT_FALSE(in_scope("/outside/other.mov", some));
  some.merge(CatchUp("mounts changed", false, {"/outside/clip.mov", "/elsewhere"}));
  EXPECT_EQ(some.folders.size(), 3u);
  EXPECT_EQ(some.reason, "watch set again, mounts changed");
  some.merge(CatchUp("queue overflow", true));
  EXPECT_TRUE(some.everything);
  EXPECT_TRUE(in_scope("/anywhere.mov", some));
}

// ---- workspaces ----

// One INFO (or DEBUG) line per catch-up: "reason checked rescheduled".
std::vector<std::string> catch_ups(const zqlog::Capture& log) {
  std::vector<std::string> found;
  for (const auto& e : log.events())
    if (e.target == kTarget && e.message == "Caught up with the files on disk.")
      found.push_back(e.field("reason").value_or("") + " " + e.field("assets_checked").value_or("") + " " +
                      e.field("assets_rescheduled").value_or(""));
  return found;
}

class CatchUpTest : public testing::GeneratingTest {
 protected:
  CatchUpTest() { fs::create_directories(outside()); }

  fs::path outside() const { return base() / "outside"; }

  // Generations through the stand-in child; the monitor watches with a short
  // quiet time, unless `silent`: then it reports nothing (as if its events
  // were lost), and only a catch-up can find a change.
  WorkspaceOptions catching_up(bool silent = false) {
    WorkspaceOptions chosen = generating();
    chosen.monitor_quiet = silent ? std::chrono::hours(1) : milliseconds(100);
    chosen.settle_time = milliseconds(0);
    chosen.check_interval = milliseconds(0);
    return chosen;
  }
  actor::Address<Workspace> open(WorkspaceOptions chosen) {
    std::optional<actor::Address<Workspace>> ws;
    // Once the workspace before it (if any) has let its store go.
    EXPECT_TRUE(wait_for([&] {
      auto started = start_at(show(), chosen);
      if (started) ws = started->address;
      return started.has_value();
    }));
    return ws.value_or(actor::Address<Workspace>());
  }

  // The states pushed for one reference.
  States of(const actor::Address<testing::NotificationSink>& sink, const Uuid& id) {
    States mine;
    for (auto& state : seen(sink))
      if (state.uuid == id.to_string()) mine.push_back(std::move(state));
    return mine;
  }
  // Waits until the reference has been pushed `n` states, the last ready;
  // its content type (1 audio, 3 video), or 0.
  int nth_ready(const actor::Address<testing::NotificationSink>& sink, const Uuid& id, std::size_t n) {
    States mine;
    EXPECT_TRUE(wait_for([&] { return (mine = of(sink, id)).size() >= n; })) << "seen " << mine.size() << " of " << n;
    if (mine.size() < n || !ready(mine[n - 1]) || !ready(mine[n - 1])->metadata) return 0;
    return ready(mine[n - 1])->metadata->content_type;
  }
};

constexpr int kAudio = 1;
constexpr int kVideo = 3;

// Changes the monitor never reported (its queue overflowed): the rescan it
// asks for renders what changed, and only that.
TEST_F(CatchUpTest, AnOverflowRendersWhatChangedMeanwhile) {
  zqlog::Capture log;
  write_file(assets() / "a.mov", "video");
  write_file(assets() / "b.mov", "video");
  auto ws = open(catching_up(/*silent=*/true));
  auto sink = subscribed_sink(ws);
  const Uuid a = add(ws, assets() / "a.mov");
  const Uuid b = add(ws, assets() / "b.mov");
  ASSERT_EQ(nth_ready(sink, a, 1), kVideo);
  ASSERT_EQ(nth_ready(sink, b, 1), kVideo);

  write_file(assets() / "a.mov", "audio");
  ASSERT_TRUE(ws.post(RescanFolders{monitor::Rescan{monitor::Rescan::Reason::QueueOverflow, true, {}}}));
  EXPECT_EQ(nth_ready(sink, a, 2), kAudio);
  EXPECT_TRUE(wait_for([&] { return catch_ups(log).size() == 2; }));
  EXPECT_EQ(catch_ups(log), (std::vector<std::string>{"start 0 0", "queue overflow 2 1"}));
  EXPECT_EQ(generator_count(), "4");  // two adds, one render again, this probe
  EXPECT_EQ(of(sink, b).size(), 1u);
}

// A file a catch-up finds still being written is rendered once it has been
// left alone for the settle time, and once only. That second look reads the
// settling file alone, and is told at DEBUG.
TEST_F(CatchUpTest, AFileStillBeingWrittenIsRenderedOnceItSettles) {
  zqlog::Capture log;
  write_file(assets() / "a.mov", "video");
  write_file(assets() / "b.mov", "video");
  WorkspaceOptions chosen = catching_up(/*silent=*/true);
  chosen.settle_time = milliseconds(300);
  auto ws = open(chosen);
  auto sink = subscribed_sink(ws);
  const Uuid a = add(ws, assets() / "a.mov");
  const Uuid b = add(ws, assets() / "b.mov");
  ASSERT_EQ(nth_ready(sink, a, 1), kVideo);
  ASSERT_EQ(nth_ready(sink, b, 1), kVideo);
  write_file(assets() / "a.mov", "audio");
  ASSERT_TRUE(ws.post(RescanFolders{monitor::Rescan{monitor::Rescan::Reason::QueueOverflow, true, {}}}));
  EXPECT_EQ(nth_ready(sink, a, 2), kAudio);
  EXPECT_EQ(catch_ups(log), (std::vector<std::string>{"start 0 0", "queue overflow 2 0", "files still changing 1 1"}));
  for (const auto& e : log.events()) {
    if (e.message == "Caught up with the files on disk.") {
      EXPECT_EQ(e.level, e.field("reason") == "files still changing" ? zqlog::Level::Debug : zqlog::Level::Info);
    }
  }
  EXPECT_EQ(generator_count(), "4");
  EXPECT_EQ(of(sink, b).size(), 1u);
}

// A snapshot whose file the generator cannot render records the file as it
// was tried: a later check leaves the failed snapshot alone while its file is
// unchanged.
TEST_F(CatchUpTest, AFailedSnapshotIsNotTriedAgainUntilItsFileChanges) {
  zqlog::Capture log;
  write_file(assets() / "b.mov", "error:unreadable");
  auto ws = open(catching_up(/*silent=*/true));
  auto sink = subscribed_sink(ws);
  const Uuid b = add(ws, assets() / "b.mov");
  const auto failures = [&] {
    const States mine = of(sink, b);
    return static_cast<std::size_t>(std::count_if(mine.begin(), mine.end(), testing::failed));
  };
  ASSERT_TRUE(wait_for([&] { return failures() == 4; })) << failures();

  ASSERT_TRUE(ws.post(CheckFiles{}));
  ASSERT_TRUE(wait_for([&] { return catch_ups(log).size() == 2; }));
  EXPECT_EQ(catch_ups(log).back(), "periodic check 1 0");
  EXPECT_EQ(of(sink, b).size(), 4u);
}

// The media folder, a subfolder of it and the folder of a file outside the
// show, each deleted and made again with a new file in it: the new file is
// rendered.
TEST_F(CatchUpTest, AFolderDeletedAndMadeAgainIsWatchedAgain) {
  fs::create_directories(assets() / "sub");
  fs::create_directories(outside() / "folder");
  const std::vector<fs::path> files = {assets() / "sub/a.mov", assets() / "b.mov", outside() / "folder/c.mov"};
  for (const auto& f : files) write_file(f, "video");
  auto ws = open(catching_up());
  auto sink = subscribed_sink(ws);
  std::vector<Uuid> ids;
  for (const auto& f : files) ids.push_back(add(ws, f));
  for (const Uuid& id : ids) ASSERT_EQ(nth_ready(sink, id, 1), kVideo);

  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const fs::path folder = files[i].parent_path();
    fs::remove_all(folder);
    fs::create_directories(folder);
    write_file(files[i], "audio");
    if (i == 1) {  // the media folder took the subfolder with it
      fs::create_directories(files[0].parent_path());
      write_file(files[0], "audio");
    }
    EXPECT_EQ(nth_ready(sink, ids[i], 2), kAudio);
  }
  EXPECT_EQ(nth_ready(sink, ids[0], 3), kAudio);
}

// A watched folder renamed away and another put in its place: the file now
// at the path is rendered, and a change to the renamed-away file renders
// nothing.
TEST_F(CatchUpTest, AFolderRenamedAwayAndReplacedRendersOnlyTheFileAtThePath) {
  fs::create_directories(outside() / "folder");
  write_file(outside() / "folder/c.mov", "video");
  write_file(assets() / "sentinel.mov", "video");
  // Longer than the monitor's quiet time, as in the service: the new file is
  // rendered once, for the monitor's report of it.
  WorkspaceOptions chosen = catching_up();
  chosen.settle_time = milliseconds(300);
  auto ws = open(chosen);
  auto sink = subscribed_sink(ws);
  const Uuid c = add(ws, outside() / "folder/c.mov");
  const Uuid sentinel = add(ws, assets() / "sentinel.mov");
  ASSERT_EQ(nth_ready(sink, c, 1), kVideo);
  ASSERT_EQ(nth_ready(sink, sentinel, 1), kVideo);

  fs::rename(outside() / "folder", outside() / "folder.old");
  fs::create_directories(outside() / "folder");
  write_file(outside() / "folder/c.mov", "audio");
  EXPECT_EQ(nth_ready(sink, c, 2), kAudio);

  std::ofstream(outside() / "folder.old/c.mov", std::ios::app) << " changed";
  write_file(assets() / "sentinel.mov", "audio");
  EXPECT_EQ(nth_ready(sink, sentinel, 2), kAudio);
  watched(ws);
  EXPECT_EQ(of(sink, c).size(), 2u);
}

// Symbolic links in the media folder: a linked folder and a linked file are
// followed, a change behind either renders the reference through the link,
// and a link that leads back up changes nothing.
TEST_F(CatchUpTest, ChangesBehindSymbolicLinksAreRendered) {
  fs::create_directories(outside() / "real");
  write_file(outside() / "real/clip.mov", "video");
  write_file(outside() / "target.mov", "video");
  fs::create_directory_symlink(outside() / "real", assets() / "linked");
  fs::create_symlink(outside() / "target.mov", assets() / "clip.mov");
  fs::create_directory_symlink(assets(), assets() / "loop");
  auto ws = open(catching_up());
  auto sink = subscribed_sink(ws);
  const Uuid in_folder = add(ws, assets() / "linked/clip.mov");
  const Uuid file = add(ws, assets() / "clip.mov");
  ASSERT_EQ(nth_ready(sink, in_folder, 1), kVideo);
  ASSERT_EQ(nth_ready(sink, file, 1), kVideo);

  write_file(outside() / "real/clip.mov", "audio");
  EXPECT_EQ(nth_ready(sink, in_folder, 2), kAudio);
  write_file(outside() / "target.mov", "audio");
  EXPECT_EQ(nth_ready(sink, file, 2), kAudio);
}

// A folder left out at the limit of watches: the periodic check finds what
// changed in it.
TEST_F(CatchUpTest, ThePeriodicCheckCoversAFolderThatCouldNotBeWatched) {
  zqlog::Capture log;
  WorkspaceOptions chosen = catching_up();
  chosen.watcher.max_watches = 1;  // the media folder alone
  chosen.check_interval = milliseconds(150);
  auto ws = open(chosen);
  auto sink = subscribed_sink(ws);
  fs::create_directories(assets() / "sub");
  write_file(assets() / "sub/a.mov", "video");
  const Uuid a = add(ws, assets() / "sub/a.mov");
  ASSERT_EQ(nth_ready(sink, a, 1), kVideo);
  EXPECT_TRUE(wait_for([&] {
    return log.contains(zqlog::Level::Warn, "quorvel::monitor::watcher",
                        "Folders are not watched: the limit of inotify watches is reached.");
  }));
  write_file(assets() / "sub/a.mov", "audio");
  EXPECT_EQ(nth_ready(sink, a, 2), kAudio);
  auto lines = catch_ups(log);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "periodic check 1 1"), lines.end());
}

// A show with more folders than the watcher may watch opens: what does not
// fit (the subfolders, or the media folder itself) is left out with one WARN,
// and the periodic check finds what changed there.
TEST_F(CatchUpTest, AShowPastTheLimitOfWatchesOpensAndItsCheckCoversWhatIsLeftOut) {
  for (std::size_t limit : {std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(limit);
    zqlog::Capture log;
    const fs::path sub = assets() / ("sub" + std::to_string(limit));
    fs::create_directories(sub / "deeper");
    fs::create_directories(sub / "other");
    const fs::path clip = sub / "deeper/a.mov";
    write_file(clip, "video");
    WorkspaceOptions chosen = catching_up();
    chosen.watcher.max_watches = limit;
    chosen.check_interval = milliseconds(150);
    std::optional<actor::Address<Workspace>> ws = open(chosen);
    auto sink = subscribed_sink(*ws);
    const Uuid a = add(*ws, clip);
    ASSERT_EQ(nth_ready(sink, a, 1), kVideo);
    EXPECT_TRUE(wait_for([&] {
      return log.contains(zqlog::Level::Warn, "quorvel::monitor::watcher",
                          "Folders are not watched: the limit of inotify watches is reached.");
    }));
    write_file(clip, "audio");
    EXPECT_EQ(nth_ready(sink, a, 2), kAudio);
    ws.reset();
  }
}

// Every open show watches through the one inotify instance of the process,
// and each is told of its own changes only.
TEST_F(CatchUpTest, TwoShowsShareOneInotifyInstanceAndEachSeesItsOwnChanges) {
  const fs::path other = base() / "other show";
  fs::create_directories(other / "Media/Assets");
  write_file(assets() / "a.mov", "video");
  write_file(other / "Media/Assets/b.mov", "video");
  auto first = open(catching_up());
  auto second = start_at(other, catching_up());
  ASSERT_TRUE(second) << second.error().to_string();
  auto first_sink = subscribed_sink(first);
  auto second_sink = subscribed_sink(second->address);
  const Uuid a = add(first, assets() / "a.mov");
  const Uuid b = add(second->address, other / "Media/Assets/b.mov");
  ASSERT_EQ(nth_ready(first_sink, a, 1), kVideo);
  ASSERT_EQ(nth_ready(second_sink, b, 1), kVideo);

  std::size_t instances = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() == "anon_inode:inotify") ++instances;
  }
  EXPECT_EQ(instances, 1u);

  write_file(assets() / "a.mov", "audio");
  EXPECT_EQ(nth_ready(first_sink, a, 2), kAudio);
  write_file(other / "Media/Assets/b.mov", "audio");
  EXPECT_EQ(nth_ready(second_sink, b, 2), kAudio);
  write_file(assets() / "a.mov", "video");
  EXPECT_EQ(nth_ready(first_sink, a, 3), kVideo);
  EXPECT_EQ(of(first_sink, b).size(), 0u);
  EXPECT_EQ(of(second_sink, a).size(), 0u);
  EXPECT_EQ(of(second_sink, b).size(), 2u);
}

// The target of a linked folder, and the folder of a linked file's target,
// deleted and made again: a change there is rendered through the link, with
// no periodic check to find it.
TEST_F(CatchUpTest, ALinksTargetDeletedAndMadeAgainIsFollowedAgain) {
  fs::create_directories(outside() / "real");
  fs::create_directories(outside() / "files");
  write_file(outside() / "real/clip.mov", "video");
  write_file(outside() / "files/target.mov", "video");
  fs::create_directory_symlink(outside() / "real", assets() / "linked");
  fs::create_symlink(outside() / "files/target.mov", assets() / "clip.mov");
  auto ws = open(catching_up());
  auto sink = subscribed_sink(ws);
  const Uuid in_folder = add(ws, assets() / "linked/clip.mov");
  const Uuid file = add(ws, assets() / "clip.mov");
  ASSERT_EQ(nth_ready(sink, in_folder, 1), kVideo);
  ASSERT_EQ(nth_ready(sink, file, 1), kVideo);

  struct Case {
    fs::path folder;
    fs::path target;
    Uuid id;
  };
  for (const Case& c : {Case{outside() / "real", outside() / "real/clip.mov", in_folder},
                        Case{outside() / "files", outside() / "files/target.mov", file}}) {
    SCOPED_TRACE(c.folder);
    fs::remove_all(c.folder);
    fs::create_directories(c.folder);
    write_file(base() / "whole.mov", "audio");  // whole at once: one version to render
    fs::rename(base() / "whole.mov", c.target);
    EXPECT_EQ(nth_ready(sink, c.id, 2), kAudio);
    write_file(c.target, "video");
    EXPECT_EQ(nth_ready(sink, c.id, 3), kVideo);
  }
}

// A permission sweep while the service was stopped renders nothing; a file
// rewritten in place with its size and times put back is rendered, as is
// one replaced by another with its times put back.
TEST_F(CatchUpTest, AStatusChangeAloneIsNotRenderedButContentWithItsTimesPutBackIs) {
  zqlog::Capture log;
  const std::vector<fs::path> files = {assets() / "swept.mov", assets() / "rewritten.mov", assets() / "replaced.mov"};
  for (const auto& f : files) write_file(f, "video");
  std::vector<Uuid> ids;
  {
    auto ws = open(catching_up());
    auto sink = subscribed_sink(ws);
    for (const auto& f : files) ids.push_back(add(ws, f));
    for (const Uuid& id : ids) ASSERT_EQ(nth_ready(sink, id, 1), kVideo);
  }
  auto put_back = [](const fs::path& file, fs::file_time_type time) { fs::last_write_time(file, time); };
  fs::permissions(files[0], fs::perms::group_write, fs::perm_options::add);
  const auto rewritten_time = fs::last_write_time(files[1]);
  write_file(files[1], "audio");  // the same size
  put_back(files[1], rewritten_time);
  const auto replaced_time = fs::last_write_time(files[2]);
  write_file(base() / "new.mov", "audio");
  fs::rename(base() / "new.mov", files[2]);
  put_back(files[2], replaced_time);

  auto ws = open(catching_up(/*silent=*/true));
  auto sink = subscribed_sink(ws);
  EXPECT_EQ(nth_ready(sink, ids[1], 1), kAudio);
  EXPECT_EQ(nth_ready(sink, ids[2], 1), kAudio);
  EXPECT_TRUE(wait_for([&] { return catch_ups(log).size() == 2; }));
  EXPECT_EQ(catch_ups(log).back(), "start 3 2");
  EXPECT_EQ(of(sink, ids[0]).size(), 0u);
}

// The media folder deleted and made again with its files: each file is
// rendered once, though both the rescan of the new folder and the monitor's
// report of each file ask for it.
TEST_F(CatchUpTest, AssetsMadeAgainRendersEachFileOnce) {
  const std::vector<fs::path> files = {assets() / "a.mov", assets() / "b.mov"};
  for (const auto& f : files) write_file(f, "video");
  write_file(outside() / "sentinel.mov", "video");
  auto ws = open(catching_up());
  auto sink = subscribed_sink(ws);
  std::vector<Uuid> ids;
  for (const auto& f : files) ids.push_back(add(ws, f));
  const Uuid sentinel = add(ws, outside() / "sentinel.mov");
  for (const Uuid& id : ids) ASSERT_EQ(nth_ready(sink, id, 1), kVideo);
  ASSERT_EQ(nth_ready(sink, sentinel, 1), kVideo);

  fs::remove_all(assets());
  fs::create_directories(assets());
  for (const auto& f : files) {
    // Each file whole at once, so that it has one version to render.
    write_file(base() / "whole.mov", "audio");
    fs::rename(base() / "whole.mov", f);
  }
  for (const Uuid& id : ids) EXPECT_EQ(nth_ready(sink, id, 2), kAudio);
  // Once a later change has been rendered, nothing more came for either.
  write_file(outside() / "sentinel.mov", "audio");
  EXPECT_EQ(nth_ready(sink, sentinel, 2), kAudio);
  for (const Uuid& id : ids) EXPECT_EQ(of(sink, id).size(), 2u);
}

// A file system mounted over a watched folder, then unmounted: the file at
// the path is rendered each time.
TEST_F(CatchUpTest, AMountOverAWatchedFolderAndItsUnmount) {
  const fs::path sub = assets() / "sub";
  fs::create_directories(sub);
  if (::mount("zq-test", sub.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  ASSERT_EQ(::umount2(sub.c_str(), MNT_DETACH), 0);
  struct Unmount {
    fs::path at;
    ~Unmount() {
      while (::umount2(at.c_str(), MNT_DETACH) == 0) {
      }
    }
  } unmount{sub};

  write_file(sub / "clip.mov", "video");
  auto ws = open(catching_up());
  auto sink = subscribed_sink(ws);
  const Uuid id = add(ws, sub / "clip.mov");
  ASSERT_EQ(nth_ready(sink, id, 1), kVideo);

  ASSERT_EQ(::mount("zq-test", sub.c_str(), "tmpfs", 0, "size=64k"), 0);
  write_file(sub / "clip.mov", "audio");
  EXPECT_EQ(nth_ready(sink, id, 2), kAudio);
  ASSERT_EQ(::umount2(sub.c_str(), MNT_DETACH), 0);  // a walk of the watcher may hold it a moment
  EXPECT_EQ(nth_ready(sink, id, 3), kVideo);
}

// A store written before stamps were kept: its finished snapshots are taken
// as they are (nothing is rendered), and a change made while the service was
// stopped is rendered at the next start, once.
TEST_F(CatchUpTest, AStoreWithoutStampsIsNotRenderedAgainButLaterChangesAre) {
  zqlog::Capture log;
  write_file(assets() / "a.mov", "video");
  Uuid a;
  {
    auto ws = open_show();  // generations captured
    a = add(ws, assets() / "a.mov");
    ASSERT_EQ(generated(ws).size(), 1u);
    const GenerateSnapshot asked = generated(ws)[0];
    plaxen::proto::MediaInfo info;
    info.content_type = kVideo;
    ASSERT_TRUE(ws.post(SnapshotGenerated(asked.asset, std::nullopt, info)));  // no stamps
    ASSERT_EQ(WorkspaceTest::states(ws).size(), 1u);
    ASSERT_TRUE(wait_for([&] { return catch_ups(log).size() == 1; }));
  }
  const WorkspaceOptions chosen = catching_up(/*silent=*/true);
  {
    auto ws = open(chosen);
    EXPECT_TRUE(wait_for([&] { return catch_ups(log).size() == 2; }));
    EXPECT_EQ(generator_count(), "1");  // the probe alone
  }
  write_file(assets() / "a.mov", "audio");
  auto ws = open(chosen);
  // The host's listing shows the new render.
  EXPECT_TRUE(wait_for([&] {
    const States listed = WorkspaceTest::states(ws);
    return listed.size() == 1 && ready(listed[0]) && ready(listed[0])->metadata->content_type == kAudio;
  }));
  EXPECT_EQ(WorkspaceTest::states(ws)[0].uuid, a.to_string());
  EXPECT_TRUE(wait_for([&] { return catch_ups(log).size() == 3; }));
  EXPECT_EQ(catch_ups(log), (std::vector<std::string>{"start 0 0", "start 1 0", "start 1 1"}));
  EXPECT_EQ(generator_count(), "3");  // a probe before, this render, this probe
}

}  // namespace
}  // namespace quorvel::workspace
