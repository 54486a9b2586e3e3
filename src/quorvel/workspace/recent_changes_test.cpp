/*
 * Replays one timeline against a single RecentChanges with a 1000 ms window. It checks that only
 * monitor reports matching a fresh catch-up's stamps are repeats, and that nothing stays recorded
 * afterwards.
 */
#include "quorvel/workspace/recent_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::workspace {
namespace {

using std::chrono::milliseconds;

// Steps of one history: a change at a time, by whom, of which version, and
// whether it is a repeat.
TEST(RecentChangesTest, OnlyTheMonitorsReportOfAVersionACatchUpJustAskedForRepeats) {
  // v2 differs from v1 only in changed_ns, and the timeline expects that alone to make it another
  // version.
  db::FileStamps v1{true, 1, 10, 5, 100, 0, 100, 0, std::nullopt};
  db::FileStamps v2 = v1;
  v2.changed_ns = 1;
  struct Step {
    const char* what;
    const char* path;
    db::FileStamps stamps;
    bool from_monitor;
    int at_ms;
    bool repeats;
  };
  const std::vector<Step> steps = {
      {"the monitor first: rendered", "/a", v1, true, 0, false},
      {"a catch-up of a: rendered, recorded", "/a", v1, false, 10, false},
      {"the monitor's report of that version", "/a", v1, true, 20, true},
      {"...and again", "/a", v1, true, 30, true},
      {"another version", "/a", v2, true, 40, false},
      {"another file", "/b", v1, true, 50, false},
      {"a catch-up again: never a repeat", "/a", v1, false, 60, false},
      {"the report after the window", "/a", v1, true, 1100, false},
  };
  RecentChanges recent;
  // A default time point serves as the start; only the offsets between steps matter.
  const auto start = RecentChanges::TimePoint{};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(recent.repeats(step.path, step.stamps, step.from_monitor, start + milliseconds(step.at_ms),
                             milliseconds(1000)),
              step.repeats);
  }
  // The step at 1100 ms pops the catch-up at 10 ms (1090 > 1000), which the catch-up at 60 ms had
  // replaced. It then erases the one at 60 ms (1040 > 1000). Monitor steps record nothing, so the
  // map is empty.
  EXPECT_EQ(recent.size(), 0u);  // forgotten once the window passed
}

}  // namespace
}  // namespace quorvel::workspace
