/*
 * Checks that now() and date_of() keep whole seconds and fail before the epoch, that Asset::create
 * and Snapshot::create stamp every date from one reading and fail with the clock, and that a
 * snapshot's try count stops at 255. Each ScopedClock lives in its own block, so the previous one
 * is gone before the next is made.
 */
#include "quorvel/model/clock.h"

#include <gtest/gtest.h>

#include "quorvel/model/asset.h"
#include "quorvel/model/snapshot.h"

namespace quorvel::model {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// 1'700'000'000 s plus 999 ms: now() must drop the 999 ms and give 1'700'000'000.
TimePoint almost_a_second_later() noexcept { return TimePoint(seconds(1'700'000'000) + milliseconds(999)); }
// One millisecond before the epoch, so every reading fails.
TimePoint before_the_epoch() noexcept { return TimePoint(-milliseconds(1)); }

TEST(Clock, KeepsWholeSecondsAndFailsBeforeTheEpoch) {
  EXPECT_EQ(date_of(TimePoint(seconds(0))), 0u);
  EXPECT_EQ(date_of(TimePoint(milliseconds(999))), 0u);
  {
    ScopedClock clock(almost_a_second_later);
    EXPECT_EQ(now(), 1'700'000'000u);
  }
  {
    ScopedClock clock(before_the_epoch);
    auto date = now();
    ASSERT_FALSE(date.has_value());
    EXPECT_EQ(date.error().message(), "Time went backwards");
  }
  // Both ScopedClocks are destroyed by here, so this reads the system clock again.
  EXPECT_GT(now().value(), 1'700'000'000u);  // the real clock is back
}

TEST(Clock, NewRecordsTakeOneReadingForAllDatesAndFailWithTheClock) {
  {
    ScopedClock clock(almost_a_second_later);
    auto asset = Asset::create("/media/clip.mov");
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->url, "/media/clip.mov");
    EXPECT_FALSE(asset->key.is_nil());
    EXPECT_EQ(asset->date_created, 1'700'000'000u);
    EXPECT_EQ(asset->date_modified, 1'700'000'000u);
    EXPECT_EQ(asset->date_last_accessed, 1'700'000'000u);
    EXPECT_FALSE(asset->date_triggered.has_value());
    EXPECT_FALSE(asset->width.has_value());

    const SnapshotId id{asset->key, Uuid::nil()};
    auto snapshot = Snapshot::create(id);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->id(), id);
    EXPECT_EQ(snapshot->state, SnapshotState::Scheduled);
    EXPECT_EQ(snapshot->num_tries, 0);
    EXPECT_FALSE(snapshot->url.has_value());
    EXPECT_EQ(snapshot->date_created, 1'700'000'000u);
  }
  // Made after the block above has ended, so it replaces the system clock rather than the earlier
  // ScopedClock.
  ScopedClock clock(before_the_epoch);
  EXPECT_FALSE(Asset::create("/media/clip.mov").has_value());
  EXPECT_FALSE(Snapshot::create(SnapshotId{}).has_value());
}

TEST(Snapshot, FailedTriesSaturateInsteadOfWrapping) {
  Snapshot s;
  // One below the top: the first failure reaches 255, and the second must leave it there.
  s.num_tries = 254;
  s.count_failed_try();
  EXPECT_EQ(s.num_tries, 255);
  s.count_failed_try();
  EXPECT_EQ(s.num_tries, 255);
}

}  // namespace
}  // namespace quorvel::model
