// One watcher held up (its sink stalls, or its folder lies on a share that
// hangs) holds up nobody else: every other watcher's events, new watches and
// checks go on.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "quorvel/monitor/inotify_watcher.h"
#include "quorvel/monitor/test_support.h"
#include "quorvel/testing/fuse_share.h"

namespace quorvel::monitor {
namespace {

namespace fs = std::filesystem;
using testutil::Recorder;
using testutil::TempDir;
using testutil::write_file;

std::unique_ptr<InotifyWatcher> recording(Recorder<std::string>& log) {
  auto made = InotifyWatcher::create([&log](std::expected<WatchEvent, WatchError> item) {
    log.push(item ? testutil::describe(*item) : "error " + item.error().to_string());
  });
  EXPECT_TRUE(made);
  return made ? std::move(*made) : nullptr;
}

bool saw(const Recorder<std::string>& log, const fs::path& path) {
  return log.wait_for([&](const std::string& item) { return item.ends_with(" " + path.string()); });
}

TEST(ShareHangTest, AWatcherWhoseSinkStallsHoldsUpNoOtherWatcher) {
  TempDir dir;
  fs::create_directories(dir / "stalled");
  fs::create_directories(dir / "free");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  bool first = true;
  auto stalled = InotifyWatcher::create([&, released](std::expected<WatchEvent, WatchError>) {
    if (std::exchange(first, false)) entered.set_value();
    released.wait();
  });
  ASSERT_TRUE(stalled);
  ASSERT_TRUE((*stalled)->watch(dir / "stalled", RecursiveMode::Recursive));
  Recorder<std::string> log;
  auto free = recording(log);
  ASSERT_TRUE(free->watch(dir / "free", RecursiveMode::Recursive));

  write_file(dir / "stalled/a.mov");
  ASSERT_EQ(entered.get_future().wait_for(testutil::kWaitLimit), std::future_status::ready);
  // Both watch the same folder too: the shared watch's events still reach
  // the free one.
  ASSERT_TRUE(free->watch(dir / "stalled", RecursiveMode::NonRecursive));
  write_file(dir / "free/b.mov");
  write_file(dir / "stalled/c.mov");
  EXPECT_TRUE(saw(log, dir / "free/b.mov"));
  EXPECT_TRUE(saw(log, dir / "stalled/c.mov"));
  free->check();
  write_file(dir / "free/d.mov");
  EXPECT_TRUE(saw(log, dir / "free/d.mov"));
  release.set_value();
}

TEST(ShareHangTest, AShareThatHangsHoldsUpOnlyTheWatcherOfIt) {
  TempDir dir;
  fs::create_directories(dir / "source/Assets/sub");
  fs::create_directories(dir / "local");
  auto share = testing::FuseShare::mount(dir / "source", dir / "share");
  if (!share) GTEST_SKIP() << "no FUSE share for this test: " << share.error();

  Recorder<std::string> on_share;
  auto hung = recording(on_share);
  ASSERT_TRUE(hung->watch(dir / "share/Assets", RecursiveMode::Recursive));
  Recorder<std::string> log;
  auto local = recording(log);
  ASSERT_TRUE(local->watch(dir / "local", RecursiveMode::Recursive));

  (*share)->hang();
  // The check stats every folder on the share: its pass blocks until the
  // share answers.
  hung->check();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  write_file(dir / "local/a.mov");
  EXPECT_TRUE(saw(log, dir / "local/a.mov"));
  // Watches are added and checks made for everyone else meanwhile.
  fs::create_directories(dir / "local/new");
  auto other = recording(log);
  ASSERT_TRUE(other->watch(dir / "local/new", RecursiveMode::Recursive));
  local->check();
  write_file(dir / "local/new/b.mov");
  EXPECT_TRUE(saw(log, dir / "local/new/b.mov"));

  (*share)->answer();
  // The hung watcher takes up its work again.
  write_file(dir / "share/Assets/sub/c.mov");
  EXPECT_TRUE(saw(on_share, dir / "share/Assets/sub/c.mov"));
}

}  // namespace
}  // namespace quorvel::monitor
