#include "quorvel/monitor/polling_walk.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "quorvel/monitor/test_support.h"

namespace quorvel::monitor {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::write_file;

// Folder stamps have the file system's granularity: a change right after a
// walk must still differ.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

TEST(PollingWalkTest, FindsWhatChangedAndListsOnlyTheFoldersThatDid) {
  TempDir dir;
  const fs::path root = dir / "Assets";
  for (int f = 0; f < 10; ++f) {
    fs::create_directories(root / ("f" + std::to_string(f)));
    for (int i = 0; i < 20; ++i) write_file(root / fmt::format("f{}", f) / fmt::format("clip{}.mov", i));
  }
  PollingWalk walk(root);
  EXPECT_TRUE(walk.changes().empty()) << "the first walk takes stock";
  EXPECT_TRUE(walk.changes().empty());
  EXPECT_EQ(walk.last_cost().folders, 11u);
  EXPECT_EQ(walk.last_cost().listed, 0u);
  EXPECT_EQ(walk.last_cost().files, 0u) << "nothing changed: no file is stat'ed";

  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<fs::path> reported;
  };
  const Step steps[] = {
      {"a file made", [&] { write_file(root / "f1/new.mov"); }, {root / "f1/new.mov"}},
      {"a file replaced by rename",
       [&] {
         write_file(root / "f2/.tmp", "other");
         fs::rename(root / "f2/.tmp", root / "f2/clip3.mov");
       },
       {root / "f2/clip3.mov"}},
      {"a file removed", [&] { fs::remove(root / "f3/clip0.mov"); }, {root / "f3/clip0.mov"}},
      {"a folder made with a file",
       [&] {
         fs::create_directories(root / "f4/deeper");
         write_file(root / "f4/deeper/x.mov");
       },
       {root / "f4/deeper", root / "f4/deeper/x.mov"}},
      {"a folder removed", [&] { fs::remove_all(root / "f4/deeper"); }, {root / "f4/deeper", root / "f4/deeper/x.mov"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    settle();
    step.change();
    EXPECT_EQ(walk.changes(), step.reported);
    // The folders that changed, and those that did at the last walks
    // (attributes may be cached a while on shares): a handful, never all.
    EXPECT_LE(walk.last_cost().listed, 6u);
    EXPECT_LE(walk.last_cost().files, 110u);
  }
  fs::remove_all(root);
  auto gone = walk.changes();
  // The root, its ten folders and their 200 files (one made, one removed).
  EXPECT_EQ(gone.size(), 1u + 10u + 200u);
}

TEST(PollingWalkTest, TheIntervalComesFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::int64_t ms;
  };
  const Case cases[] = {{nullptr, 10'000}, {"3", 3'000}, {"2.5", 2'500}, {"500ms", 500}, {"7s", 7'000},
                        {"10ms", 100},     {"x", 10'000}, {"-1", 10'000}, {"", 10'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      ::setenv("ZQ_POLL_INTERVAL", c.value, 1);
    else
      ::unsetenv("ZQ_POLL_INTERVAL");
    EXPECT_EQ(poll_interval_from_environment().count(), c.ms);
  }
  ::unsetenv("ZQ_POLL_INTERVAL");
}

}  // namespace
}  // namespace quorvel::monitor
