/*
 * Runs prune_log_files on a temporary folder whose entries get their times from a map in the
 * fixture, not from the file system, so the test fixes the order of removal. Each test checks
 * which names remain and, through a Capture, which events were logged. The last test reads real
 * times through creation_time.
 */
#include "zqlog/prune.h"

#include <map>

#include <gtest/gtest.h>

#include "zqlog/capture.h"
#include "zqlog/test_folder.h"

namespace zqlog {
namespace {

using testing::TestFolder;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "zqlog::standalone::win";

// A log folder whose entries have the creation times the test gives them.
class PruneTest : public ::testing::Test {
 protected:
  // Creates a file, or a folder holding one file so it is not empty. It records the entry's time
  // under its file name when one is given; without a time, the lookup returns nothing.
  fs::path add(const std::string& name, std::optional<int> time, bool folder = false) {
    const fs::path path = temp_.path() / name;
    if (folder) {
      fs::create_directory(path);
      testing::write_file(path / "inside", "x");
    } else {
      testing::write_file(path, name);
    }
    if (time) times_[path.filename().string()] = FileTime(*time);
    return path;
  }

  std::expected<void, std::error_code> prune(std::size_t keep, const fs::path& current) {
    // Always prunes for the name "quorvel". The map serves as time_of and is keyed by file name,
    // as add stored it.
    return prune_log_files(temp_.path(), "quorvel", keep, current,
                           [this](const fs::path& p) -> std::optional<FileTime> {
                             auto it = times_.find(p.filename().string());
                             if (it == times_.end()) return std::nullopt;
                             return it->second;
                           });
  }

  // Sorted, because directory order is unspecified, so tests can compare whole lists.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(temp_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  TestFolder temp_;
  std::map<std::string, FileTime> times_;
};

TEST_F(PruneTest, KeepsTheNewestAndLogsEachRemoval) {
  // Twelve files of the service, the day's file the newest; the generator's
  // files and other entries are not touched.
  for (int day = 1; day <= 11; ++day)
    add(fmt::format("quorvel.2025-03-{:02}.txt", day), 100 + day);
  // 12 entries are counted with the current one listed, so keep_others is 9. Of the 11 others
  // sorted newest first, days 02 and 01, at indices 9 and 10, are removed in that order.
  const fs::path current = add("quorvel.2025-03-12.txt", 200);
  add("plaxen.2025-03-01.txt", 1);
  add("Quorvel.old", 1);  // letter case counts
  // Created after setup, so it records only the events of the prune call.
  zqlog::Capture log;

  ASSERT_TRUE(prune(10, current).has_value());

  const auto left = names();
  // Counts lower-case names only, so "Quorvel.old" is not among the ten: nine others plus the
  // current file.
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](auto& n) { return n.starts_with("quorvel"); }), 10);
  EXPECT_EQ(std::find(left.begin(), left.end(), "quorvel.2025-03-01.txt"), left.end());
  EXPECT_EQ(std::find(left.begin(), left.end(), "quorvel.2025-03-02.txt"), left.end());
  EXPECT_NE(std::find(left.begin(), left.end(), "plaxen.2025-03-01.txt"), left.end());
  EXPECT_NE(std::find(left.begin(), left.end(), "Quorvel.old"), left.end());

  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, Level::Debug);
    EXPECT_EQ(e.target, kTarget);
    EXPECT_EQ(e.message, "Removing old log file.");
  }
  // Newest first: the entry at position 11 goes before the one at 12.
  EXPECT_EQ(events[0].field("path"), (temp_.path() / "quorvel.2025-03-02.txt").string());
  EXPECT_EQ(events[1].field("path"), (temp_.path() / "quorvel.2025-03-01.txt").string());
}

TEST_F(PruneTest, NeverRemovesTheCurrentFileAndPutsUnknownTimesLast) {
  // The current file has the oldest time, yet it stays, because it is left out of the entries
  // before sorting.
  const fs::path current = add("quorvel.today.txt", 1);  // oldest time of all
  add("quorvel.a", 50);
  add("quorvel.b", 40);
  add("quorvel.no-time", std::nullopt);
  add("quorvel.c", 30);
  add("quorvel.\xff", 0);  // not valid UTF-8: not one of ours, neither counted nor removed

  // Five entries are counted, since the \xff name is skipped, and keep 3 leaves two others. a and
  // b stay, while c and the entry without a time, sorted last, are removed.
  ASSERT_TRUE(prune(3, current).has_value());
  EXPECT_EQ(names(),
            (std::vector<std::string>{"quorvel.a", "quorvel.b", "quorvel.today.txt", "quorvel.\xff"}));
}

TEST_F(PruneTest, AFolderThatCannotBeRemovedIsLoggedAndTheRestGoOn) {
  const fs::path current = add("quorvel.today.txt", 100);
  add("quorvel-folder", 10, /*folder=*/true);
  add("quorvel.old", 5);
  zqlog::Capture log;

  // keep 1 goes to the current file, so keep_others is 0 and both others are tried: the folder
  // (time 10) first, then quorvel.old.
  ASSERT_TRUE(prune(1, current).has_value());
  EXPECT_EQ(names(), (std::vector<std::string>{"quorvel-folder", "quorvel.today.txt"}));
  const auto events = log.events();
  // The events are DEBUG for the folder, its ERROR, then DEBUG for quorvel.old, which shows that
  // pruning went on after the failure.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].level, Level::Error);
  EXPECT_EQ(events[1].message, "Failed to remove old log file.");
  EXPECT_EQ(events[1].field("path"), (temp_.path() / "quorvel-folder").string());
  // Only the suffix from os_error_text is checked, since the message text depends on the platform.
  EXPECT_NE(events[1].field("err")->find("(os error "), std::string::npos);
  EXPECT_EQ(events[2].field("path"), (temp_.path() / "quorvel.old").string());
}

TEST_F(PruneTest, NothingHappensUpToTheLimit) {
  const fs::path current = add("quorvel.today.txt", 3);
  add("quorvel.a", 2);
  add("quorvel.b", 1);
  zqlog::Capture log;
  // The total equals keep, so nothing is sorted or removed and no event is logged.
  ASSERT_TRUE(prune(3, current).has_value());
  EXPECT_EQ(names().size(), 3u);
  EXPECT_TRUE(log.events().empty());
}

TEST_F(PruneTest, AFolderThatCannotBeListedFails) {
  // Listing fails before anything else, so the current file "x" plays no part here.
  auto result = prune_log_files(temp_.path() / "missing", "quorvel", 1, "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
}

TEST(CreationTimeTest, ReadsATimeOrNothing) {
  TestFolder temp;
  testing::write_file(temp.path() / "f", "x");
  // One hour of slack allows for a file system time that is coarse or differs from the clock.
  const auto before = std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1);
  const auto time = creation_time(temp.path() / "f");
  ASSERT_TRUE(time.has_value());
  EXPECT_GT(*time, before);
  // A missing path makes statx fail, so no time is returned.
  EXPECT_FALSE(creation_time(temp.path() / "missing").has_value());
}

}  // namespace
}  // namespace zqlog
