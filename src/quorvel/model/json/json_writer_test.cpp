/*
 * Checks the exact text that the float appenders produce for chosen values, how append_string
 * escapes bytes and how it leaves the output alone on invalid UTF-8, and that Writer puts commas
 * only between items on the same level and writes null for NaN and infinities.
 */
#include "quorvel/model/json/json_writer.h"

#include <cmath>

#include <limits>

#include <gtest/gtest.h>

namespace quorvel::model::json {
namespace {

// Writes into a fresh string, so each case compares the whole output and not an appended tail.
std::string f32_text(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

std::string f64_text(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

TEST(JsonWriter, FloatsAreShortestRoundTripTextInTheStoredLayout) {
  // The pairs pin where plain text gives way to an exponent: for f32, 1e-6 stays plain and 1e-7
  // does not, and 1e12 stays plain and 1e13 does not. The double cases below draw these lines at
  // 1e-5 and 1e-6, and at 1e15 and 1e16.
  const std::pair<float, std::string_view> f32_cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {25.0f, "25.0"},
      {29.97f, "29.97"},
      {0.001f, "0.001"},
      {0.1f, "0.1"},
      {-1.5f, "-1.5"},
      {1e20f, "1e20"},
      {1.5e-7f, "1.5e-7"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& [value, text] : f32_cases) EXPECT_EQ(f32_text(value), text) << text;

  const std::pair<double, std::string_view> f64_cases[] = {
      {0.0, "0.0"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& [value, text] : f64_cases) EXPECT_EQ(f64_text(value), text) << text;
}

TEST(JsonWriter, EscapesQuotesBackslashesAndControlBytesOnly) {
  std::string out;
  ASSERT_TRUE(append_string(out, "a\"b\\c\td\x01\x1f\b\f\n\r\x7f/\xc3\xa9"));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\td\\u0001\\u001f\\b\\f\\n\\r\x7f/\xc3\xa9\"");
  std::string bad = "x";
  // 0xff on its own is not valid UTF-8, so the call fails and the "x" already in the string stays
  // unchanged.
  EXPECT_FALSE(append_string(bad, "\xff"));
  EXPECT_EQ(bad, "x");
}

// Covers empty containers nested in an array, a comma after each closing bracket, and member names
// that follow a closed array.
TEST(JsonWriter, CompactObjectsArraysAndNullForNonFiniteFloats) {
  Writer w;
  w.begin_object();
  w.name("a");
  w.begin_array();
  w.u64(1);
  w.i64(-2);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.name("b");
  w.f32(std::numeric_limits<float>::quiet_NaN());
  w.name("c");
  w.f64(-std::numeric_limits<double>::infinity());
  w.name("d");
  w.boolean(false);
  w.end_object();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(std::move(w).take(), R"({"a":[1,-2,{},[]],"b":null,"c":null,"d":false})");
}

}  // namespace
}  // namespace quorvel::model::json
