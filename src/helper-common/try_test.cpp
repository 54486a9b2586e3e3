/*
 * Tests that the try macros move values into declared or existing variables, return Inner failures
 * converted to Outer, and evaluate the wrapped expression once. A second test checks that
 * transform_error maps only failures.
 */
#include "helper-common/try.h"

#include <expected>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Inner {
  std::string text;
};

// An outer error that wraps the inner one, as every layer here does.
struct Outer {
  // This implicit conversion lets ZQ_TRY return an Inner failure from a function whose error type
  // is Outer. The "outer: " prefix in the expected texts shows the conversion ran.
  Outer(Inner e) : text("outer: " + e.text) {}  // NOLINT: converting on purpose
  std::string text;
};

// Counts its calls through `calls` so the test can check single evaluation. Its unique_ptr value
// checks that ZQ_TRY_ASSIGN moves a move-only value.
std::expected<std::unique_ptr<int>, Inner> make(bool ok, int* calls) {
  ++*calls;
  if (!ok) return std::unexpected(Inner{"no value"});
  return std::make_unique<int>(7);
}

std::expected<void, Inner> check(bool ok) {
  if (!ok) return std::unexpected(Inner{"check failed"});
  return {};
}

std::expected<int, Outer> use(bool make_ok, bool check_ok, int* calls) {
  ZQ_TRY_ASSIGN(auto value, make(make_ok, calls));  // a move-only value
  ZQ_TRY(check(check_ok));
  int existing = 0;
  // Assigns into an already declared variable: make gives 7, so use returns 8.
  ZQ_TRY_ASSIGN(existing, std::expected<int, Inner>(*value + 1));
  return existing;
}

TEST(Try, PassesValuesAndWrapsFailuresEvaluatingOnce) {
  struct Case {
    bool make_ok;
    bool check_ok;
    std::expected<int, std::string> want;
  };
  const Case cases[] = {
      {true, true, 8},
      {false, true, std::unexpected("outer: no value")},
      {true, false, std::unexpected("outer: check failed")},
  };
  for (const Case& c : cases) {
    int calls = 0;
    auto got = use(c.make_ok, c.check_ok, &calls);
    // Every case calls make exactly once, whether it succeeds or fails.
    EXPECT_EQ(calls, 1);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.want.error());
    }
  }
}

TEST(Try, TransformErrorMapsOnlyFailures) {
  const auto twice = [](Inner e) { return e.text + e.text; };
  std::expected<std::unique_ptr<int>, std::string> value =
      helper_common::transform_error(std::expected<std::unique_ptr<int>, Inner>(std::make_unique<int>(3)), twice);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(**value, 3);
  std::expected<void, std::string> failed = helper_common::transform_error(check(false), twice);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "check failedcheck failed");
  EXPECT_TRUE(helper_common::transform_error(check(true), twice).has_value());
}

}  // namespace
