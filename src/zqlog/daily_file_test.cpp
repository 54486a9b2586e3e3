/*
 * Checks daily file naming by UTC date and the switch to the next day's file at the first line
 * after midnight, using a fake clock. Also checks appending to an existing file and the error when
 * the folder cannot be made.
 */
#include "zqlog/daily_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "zqlog/test_folder.h"

namespace zqlog {
namespace {

using namespace std::chrono;
using testing::TestFolder;

TEST(DailyFileTest, NamesFilesByTheUtcDate) {
  EXPECT_EQ(daily_file_name("quorvel", sys_days{year{2025} / March / 7} + hours{23}),
            "quorvel.2025-03-07.txt");
  // Twenty-four hours past the start of 31 December is midnight of 1 January 2025, so the year
  // rolls over too.
  EXPECT_EQ(daily_file_name("plaxen", sys_days{year{2024} / December / 31} + hours{24}),
            "plaxen.2025-01-01.txt");
}

TEST(DailyFileTest, SwitchesToTheNextDayWithTheFirstLineAfterMidnight) {
  TestFolder temp;
  const auto folder = temp.path() / "Corvane" / "Lumaris" / "Logs";
  // One second before midnight; the two-second step below puts the clock at 00:00:01 on the 8th.
  auto now = sys_days{year{2025} / March / 7} + hours{23} + minutes{59} + seconds{59};
  auto file = DailyFile::open(folder, "quorvel", [&] { return now; });
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ((*file)->path(), folder / "quorvel.2025-03-07.txt");
  EXPECT_TRUE(std::filesystem::exists((*file)->path()));  // opened before any line
  EXPECT_EQ(std::filesystem::status(folder / "quorvel.2025-03-07.txt").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  (*file)->write_line("before midnight\n");
  now += seconds{2};
  (*file)->write_line("after midnight\n");
  (*file)->write_line("still the 8th\n");
  EXPECT_EQ((*file)->path(), folder / "quorvel.2025-03-08.txt");
  // Destroying the DailyFile closes its descriptor before the files are read back.
  file->reset();

  EXPECT_EQ(testing::read_file(folder / "quorvel.2025-03-07.txt"), "before midnight\n");
  EXPECT_EQ(testing::read_file(folder / "quorvel.2025-03-08.txt"),
            "after midnight\nstill the 8th\n");
}

TEST(DailyFileTest, AppendsToTheDaysExistingFile) {
  TestFolder temp;
  const auto now = sys_days{year{2025} / March / 7};
  // Content from an earlier run, which opening for appending must keep.
  testing::write_file(temp.path() / "plaxen.2025-03-07.txt", "earlier run\n");
  auto file = DailyFile::open(temp.path(), "plaxen", [&] { return now; });
  ASSERT_TRUE(file.has_value());
  (*file)->write_line("this run\n");
  file->reset();
  EXPECT_EQ(testing::read_file(temp.path() / "plaxen.2025-03-07.txt"), "earlier run\nthis run\n");
}

TEST(DailyFileTest, FailsWhenTheFolderCannotBeMade) {
  TestFolder temp;
  // A plain file where a parent folder must go makes create_directories fail.
  testing::write_file(temp.path() / "Corvane", "a file in the way");
  auto file = DailyFile::open(temp.path() / "Corvane" / "Logs", "quorvel", nullptr);
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().find("failed to create log folder"), std::string::npos);
}

}  // namespace
}  // namespace zqlog
