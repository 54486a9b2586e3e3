/*
 * Checks Filter::parse and Filter::enabled against a table of directive strings, each parsed
 * afresh with the INFO default, then checks that malformed lists are rejected and what max_level
 * reports. Every row of the table must parse, and a row that does not stops the test with the
 * parse error as its message.
 */
#include "zqlog/filter.h"

#include <gtest/gtest.h>

namespace zqlog {
namespace {

// One row: the directive list, the event's level and target, and whether enabled must return true
// for them.
struct Case {
  std::string_view directives;
  Level level;
  std::string_view target;
  bool enabled;
};

TEST(FilterTest, DirectivesDecideByMostSpecificTarget) {
  // Rows with the same directives pair a passing event with a failing one. With "quorvel=debug",
  // DEBUG passes for "quorvel::workspace::workspace" but not for "quorvel_tools", which only
  // shares bytes with the target, and an unrelated target still gets the INFO default. In
  // "quorvel::db=off,debug" the bare level replaces the default, so "quorvel::dbx", which has no
  // "::" after "db", passes DEBUG, while "quorvel::db::gateway" drops even ERROR.
  const Case cases[] = {
      // Default INFO.
      {"", Level::Info, "quorvel::db::actor", true},
      {"", Level::Warn, "plaxen", true},
      {"", Level::Error, "plaxen", true},
      {"", Level::Debug, "plaxen", false},
      {"", Level::Trace, "plaxen", false},
      // A bare level replaces the default; names in any case, digits.
      {"debug", Level::Debug, "plaxen", true},
      {"DeBuG", Level::Trace, "plaxen", false},
      {"warn", Level::Info, "plaxen", false},
      {"off", Level::Error, "plaxen", false},
      {"0", Level::Error, "plaxen", false},
      {"5", Level::Trace, "plaxen", true},
      {"info,trace", Level::Trace, "plaxen", true},  // later replaces earlier
      // A target covers itself and paths below it, at "::" boundaries only.
      {"quorvel=debug", Level::Debug, "quorvel", true},
      {"quorvel=debug", Level::Debug, "quorvel::workspace::workspace", true},
      {"quorvel=debug", Level::Debug, "quorvel_tools", false},
      {"quorvel=debug", Level::Debug, "helper_common::windows", false},
      {"quorvel=debug", Level::Info, "helper_common::windows", true},
      {"quorvel=debug", Level::Trace, "quorvel::db", false},
      // Most specific wins, whatever the order.
      {"quorvel::db=trace,quorvel=warn", Level::Trace, "quorvel::db::actor", true},
      {"quorvel=warn,quorvel::db=trace", Level::Info, "quorvel::workspace", false},
      {"quorvel::db=off,debug", Level::Error, "quorvel::db::gateway", false},
      {"quorvel::db=off,debug", Level::Debug, "quorvel::dbx", true},
      // A target alone, or with "=" and no level, means TRACE.
      {"plaxen", Level::Trace, "plaxen", true},
      {"plaxen=", Level::Trace, "plaxen", true},
      {"verbose", Level::Trace, "verbose", true},  // a target, not a level
      {"verbose", Level::Debug, "plaxen", false},
      // Empty items are skipped.
      {",,plaxen=debug,", Level::Debug, "plaxen", true},
      // Span directives are accepted and match no event.
      {"[span]=trace", Level::Debug, "plaxen", false},
      {"plaxen[request{id}]=trace", Level::Debug, "plaxen", false},
      {"my-crate::x=error", Level::Warn, "my-crate::x", false},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags each failure with the row's directives, level name and target, since all
    // rows run in one test.
    SCOPED_TRACE(testing::Message() << "\"" << c.directives << "\" " << level_name(c.level) << " "
                                    << c.target);
    auto filter = Filter::parse(c.directives);
    // ASSERT rather than EXPECT, because calling enabled on a failed parse would read an absent
    // value.
    ASSERT_TRUE(filter.has_value()) << filter.error().to_string();
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled);
  }
}

TEST(FilterTest, BadValuesFail) {
  // Each list must fail as a whole: an unknown level name, a second "=", an empty target,
  // surrounding or inner spaces, a number above 5 or with a leading zero, "/" in a target,
  // unbalanced or repeated span brackets, and a trailing ";". In "a b,info" the valid "info" does
  // not save the list.
  const std::string_view bad[] = {
      "quorvel=verbose", "quorvel=debug=trace", "=debug",       "quorvel debug",
      " info",      "info ",           "quorvel=6",           "quorvel=01",   "quorvel/x=info",
      "[span=info", "[a{b]=info",      "a[b][c]=info",        "a b,info",     "quorvel=info;",
  };
  for (std::string_view text : bad) {
    auto filter = Filter::parse(text);
    EXPECT_FALSE(filter.has_value()) << text;
  }
  // A valid item before the bad one still fails the list, and the error names only the item that
  // failed.
  auto error = Filter::parse("info,quorvel=loud").error();
  EXPECT_EQ(error.directive, "quorvel=loud");
  EXPECT_EQ(error.to_string(), "invalid filter directive `quorvel=loud`: invalid level");
}

TEST(FilterTest, MaxLevelIsTheMostVerboseDirective) {
  // A default-constructed filter reports its INFO default as the maximum.
  EXPECT_EQ(Filter().max_level(), LevelFilter::Info);
  EXPECT_EQ(Filter::parse("warn")->max_level(), LevelFilter::Warn);
  // A target directive raises the maximum above the bare level, to TRACE, even though most targets
  // stop at WARN.
  EXPECT_EQ(Filter::parse("warn,quorvel::db=trace")->max_level(), LevelFilter::Trace);
}

}  // namespace
}  // namespace zqlog
