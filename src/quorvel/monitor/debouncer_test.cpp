/*
 * Drives Debouncer with a hand-set clock. Table-driven cases of timed adds, errors and takes cover
 * the general rules. Two further tests cover the per-path cap on a path that never goes quiet, and
 * how next_deadline follows each path's latest event, errors and the tick. describe renders each
 * take as text so that the expectations read as event lists.
 */
#include "quorvel/monitor/debouncer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/monitor/test_support.h"

namespace quorvel::monitor {
namespace {

using std::chrono::milliseconds;
using testutil::describe;

WatchEvent modify(std::string path) { return {EventKind::Modify, ModifyKind::Data, {path}}; }
WatchEvent create(std::string path) { return {EventKind::Create, ModifyKind::None, {path}}; }
// The target comes last, so the debouncer holds the event under `to`.
WatchEvent rename(std::string from, std::string to) {
  return {EventKind::Modify, ModifyKind::Name, {from, to}};
}

// One step of a case: at `at` ms, add an event, add an error, or take and
// compare with `expect` ("none", "errors: <text>; ...", or events joined by "; ").
struct Step {
  int at;
  enum { Add, Error, Take } op;
  WatchEvent event{};
  std::string expect{};
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Errors render as "errors:" followed by " message;" for each error; events are joined by "; "; no
// batch is "none".
std::string describe(const std::optional<WatchBatch>& batch) {
  if (!batch) return "none";
  std::string text;
  if (!batch->has_value()) {
    text = "errors:";
    for (const auto& e : batch->error()) text += " " + e.message + ";";
    return text;
  }
  for (const auto& event : **batch) text += (text.empty() ? "" : "; ") + describe(event);
  return text;
}

// Times are milliseconds from an arbitrary start, with the default quiet time of 2000 and
// therefore a tick of 500. In the tick case, "a" is released at 2000, the error waits until 2500,
// and "b" (quiet since 2100) waits for the next tick at 3000.
const Case kCases[] = {
    {"an event waits for the whole quiet time",
     {{0, Step::Add, modify("a")},
      {1999, Step::Take, {}, "none"},
      {2000, Step::Take, {}, "modify-data a"},
      {9000, Step::Take, {}, "none"}}},
    {"a burst of writes to one file is one event after the last write",
     {{0, Step::Add, modify("a")},
      {500, Step::Add, modify("a")},
      {1000, Step::Add, modify("a")},
      {1500, Step::Add, modify("a")},
      {3499, Step::Take, {}, "none"},
      {3500, Step::Take, {}, "modify-data a"}}},
    {"a busy path does not hold back a quiet one",
     {{0, Step::Add, modify("a")},
      {1500, Step::Add, modify("b")},
      {2000, Step::Take, {}, "modify-data a"},
      {3000, Step::Add, modify("b")},
      {4999, Step::Take, {}, "none"},
      {5000, Step::Take, {}, "modify-data b"}}},
    {"paths released together keep the order of their first event",
     {{0, Step::Add, modify("b")},
      {10, Step::Add, modify("a")},
      {20, Step::Add, modify("b")},
      {2020, Step::Take, {}, "modify-data b; modify-data a"}}},
    {"different kinds for one path are all kept, in order",
     {{0, Step::Add, create("a")},
      {100, Step::Add, modify("a")},
      {200, Step::Add, modify("a")},
      {2200, Step::Take, {}, "create a; modify-data a"}}},
    {"a rename is held under its new path",
     {{0, Step::Add, rename("a", "b")},
      {1000, Step::Add, modify("b")},
      {2999, Step::Take, {}, "none"},
      {3000, Step::Take, {}, "modify-name a -> b; modify-data b"}}},
    {"errors do not wait and come in a batch of their own first",
     {{0, Step::Add, modify("a")},
      {100, Step::Error},
      {100, Step::Take, {}, "errors: queue full;"},
      {100, Step::Take, {}, "none"},
      {2000, Step::Take, {}, "modify-data a"}}},
    {"one batch a tick at most: the next waits for the tick to end",
     {{0, Step::Add, modify("a")},
      {100, Step::Add, modify("b")},
      {2000, Step::Take, {}, "modify-data a"},
      {2100, Step::Error},
      {2499, Step::Take, {}, "none"},
      {2500, Step::Take, {}, "errors: queue full;"},
      {2999, Step::Take, {}, "none"},
      {3000, Step::Take, {}, "modify-data b"}}},
    {"an event without paths is dropped",
     {{0, Step::Add, WatchEvent{EventKind::Other, ModifyKind::None, {}}},
      {5000, Step::Take, {}, "none"}}},
};

TEST(DebouncerTest, ReleasesEventsByTheRules) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Debouncer::TimePoint start{};
    Debouncer::TimePoint now = start;
    // The clock captures now by reference, so setting now before each step moves the debouncer's
    // time without any sleeping.
    Debouncer debouncer(Debouncer::kQuietTime, [&] { return now; });
    for (const Step& step : c.steps) {
      // Step times are absolute offsets from start, not increments.
      now = start + milliseconds(step.at);
      switch (step.op) {
        case Step::Add: debouncer.add(step.event); break;
        case Step::Error:
          debouncer.add_error({WatchErrorKind::QueueOverflow, "queue full", {}});
          break;
        case Step::Take:
          // The step time goes into the failure message, because a case has several takes.
          EXPECT_EQ(describe(debouncer.take()), step.expect) << "at " << step.at;
          break;
      }
    }
  }
}

// After each add the clock moves 100 ms. At i = 20 the clock reads 2000, so "other" (added at 0)
// is released. The path "a" gets a new event every 100 ms and never goes quiet, so every other
// take gives nothing.
TEST(DebouncerTest, PathThatNeverGoesQuietIsReleasedWhenItsShareIsFull) {
  // Saved again and again through new temporary names, one every 100 ms: the
  // path never goes quiet, and each event differs from the ones held.
  Debouncer::TimePoint now{};
  Debouncer debouncer(Debouncer::kQuietTime, [&] { return now; });
  debouncer.add(modify("other"));
  for (std::size_t i = 1; i < Debouncer::kMaxHeldPerPath; ++i) {
    EXPECT_FALSE(debouncer.add(rename("tmp" + std::to_string(i), "a")));
    now += milliseconds(100);
    if (i == 20) {
      EXPECT_EQ(describe(debouncer.take()), "modify-data other");
    }
    // At i = 20 this take falls in the same tick as the release just above; later ones find "a"
    // not yet quiet.
    EXPECT_FALSE(debouncer.take());
  }
  // After the loop "a" holds 63 different renames; the duplicate only refreshes its time and
  // leaves the count at 63.
  EXPECT_FALSE(debouncer.add(rename("tmp1", "a")));  // held already: does not count
  EXPECT_TRUE(debouncer.add(rename("tmp64", "a")));
  // The full path is due at its own last event, and the 500 ms tick after the release at 2000
  // ended long before 6300.
  EXPECT_EQ(debouncer.next_deadline(), now);
  auto batch = debouncer.take();
  ASSERT_TRUE(batch && batch->has_value());
  // The batch holds the 63 renames from the loop plus tmp64.
  EXPECT_EQ((*batch)->size(), Debouncer::kMaxHeldPerPath);
  EXPECT_EQ(describe((*batch)->back()), "modify-name tmp64 -> a");
  EXPECT_TRUE(debouncer.empty());
}

TEST(DebouncerTest, DeadlineFollowsTheLatestEventOfEachPath) {
  Debouncer::TimePoint now{};
  Debouncer debouncer(Debouncer::kQuietTime, [&] { return now; });
  EXPECT_EQ(Debouncer::kQuietTime, milliseconds(2000));
  EXPECT_FALSE(debouncer.next_deadline());
  EXPECT_TRUE(debouncer.empty());

  // "a" at 0 and "b" at 700 make the deadlines 2000 and 2700; the earliest is 2000.
  debouncer.add(modify("a"));
  now += milliseconds(700);
  debouncer.add(modify("b"));
  EXPECT_EQ(debouncer.next_deadline(), Debouncer::TimePoint{} + milliseconds(2000));
  // Adding "a" again at 700 moves its deadline to 2700, the same time as b's, so the earliest
  // becomes 2700.
  debouncer.add(modify("a"));  // a is now due after b
  EXPECT_EQ(debouncer.next_deadline(), Debouncer::TimePoint{} + milliseconds(2700));

  debouncer.add_error({WatchErrorKind::QueueOverflow, "lost", {}});
  // A held error is due at once, that is, at the current 700.
  EXPECT_EQ(debouncer.next_deadline(), now);

  // After a release, nothing is due before the tick has passed.
  ASSERT_TRUE(debouncer.take());
  EXPECT_EQ(debouncer.tick(), milliseconds(500));
  debouncer.add_error({WatchErrorKind::QueueOverflow, "lost again", {}});
  // The new error would be due at once, but it is held back to 700 + 500 = 1200.
  EXPECT_EQ(debouncer.next_deadline(), now + milliseconds(500));
}

}  // namespace
}  // namespace quorvel::monitor
