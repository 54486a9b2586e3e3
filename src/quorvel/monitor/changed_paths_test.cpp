/*
 * Checks that summarized_paths turns a list of watch events into the set of paths they touch, and
 * that format_path_set and format_errors render paths and errors as quoted, escaped text.
 */
#include "quorvel/monitor/changed_paths.h"

#include <gtest/gtest.h>

namespace quorvel::monitor {
namespace {

// The expected set leaves out read.mov and gone.mov (the Access and Remove events), keeps both
// sides of the rename along with the Any and Other paths, and lists b.mov once, although it
// appears under three events and two spellings. The set is printed in sorted order.
TEST(ChangedPathsTest, SummarizesDistinctPathsWithoutAccessAndRemoval) {
  const std::vector<WatchEvent> events = {
      {EventKind::Modify, ModifyKind::Data, {"/m/b.mov"}},
      {EventKind::Access, ModifyKind::None, {"/m/read.mov"}},
      {EventKind::Remove, ModifyKind::None, {"/m/gone.mov"}},
      {EventKind::Create, ModifyKind::None, {"/m/a.mov"}},
      {EventKind::Modify, ModifyKind::Name, {"/m/old.mov", "/m/new.mov"}},
      {EventKind::Any, ModifyKind::None, {"/m/any.mov"}},
      {EventKind::Other, ModifyKind::None, {"/m/other.mov"}},
      {EventKind::Modify, ModifyKind::Metadata, {"/m/b.mov"}},
      {EventKind::Modify, ModifyKind::Data, {"/m//b.mov"}},  // the same path, spelt otherwise
  };
  std::set<std::filesystem::path> paths = summarized_paths(events);
  EXPECT_EQ(
      format_path_set(paths),
      R"({"/m/a.mov", "/m/any.mov", "/m/b.mov", "/m/new.mov", "/m/old.mov", "/m/other.mov"})");
}

TEST(ChangedPathsTest, FormatsErrorsAndKeepsPathsAsTheyAre) {
  std::vector<WatchError> errors = {{WatchErrorKind::Io, "bad", {"/a\"b"}},
                                    WatchError::queue_overflow()};
  // The message is followed by " about " and the list of paths. The quote inside the path is
  // escaped once within the path's own string, then again when the whole entry is quoted, which
  // yields \\\" in the expectation.
  EXPECT_EQ(format_errors({errors[0]}), R"(["bad about [\"/a\\\"b\"]"])");
  EXPECT_EQ(format_errors({}), "[]");
  EXPECT_EQ(format_path_set({"/show/Media/Assets/con.mov"}), R"({"/show/Media/Assets/con.mov"})");
}

}  // namespace
}  // namespace quorvel::monitor
