/*
 * Pins the exact text that format_line produces with and without colour, how append_value quotes
 * and escapes field values, and that append_timestamp truncates to microseconds in UTC. The line
 * tests use the fixed time kTime, so their expected strings can be written out in full.
 */
#include "zqlog/format.h"

#include <gtest/gtest.h>

namespace zqlog {
namespace {

using namespace std::chrono;

// 7 March 2025, 12:34:56.123456 UTC.
const system_clock::time_point kTime =
    sys_days{year{2025} / March / 7} + hours{12} + minutes{34} + seconds{56} + microseconds{123456};

TEST(FormatTest, LineWithoutColour) {
  std::string line;
  // asset_id is an int, so the template Field constructor formats it through fmt into "42".
  format_line(line, kTime, Level::Info, "quorvel::workspace::workspace", "Opened workspace.",
              {{"path", "/shows/a"}, {"asset_id", 42}}, false);
  EXPECT_EQ(line,
            "2025-03-07T12:34:56.123456Z  INFO quorvel::workspace::workspace: Opened workspace. "
            "path=/shows/a asset_id=42\n");

  line.clear();
  // An empty field list ends the line right after the message. ERROR fills all five columns, so
  // only one space follows the time stamp.
  format_line(line, kTime, Level::Error, "plaxen", "Stopped.", {}, false);
  EXPECT_EQ(line, "2025-03-07T12:34:56.123456Z ERROR plaxen: Stopped.\n");
}

TEST(FormatTest, LineWithColour) {
  std::string line;
  format_line(line, kTime, Level::Warn, "plaxen", "Slow.", {{"ms", 7}}, true);
  // Each styled part is closed by a reset, and the level's padding space lies inside its colour
  // span.
  EXPECT_EQ(line,
            "\x1b[2m2025-03-07T12:34:56.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mplaxen:\x1b[0m "
            "Slow. \x1b[3mms\x1b[0m\x1b[2m=\x1b[0m7\n");
}

TEST(FormatTest, ValuesThatCouldBreakALineAreQuotedAndEscaped) {
  // Valid non-ASCII UTF-8 stays bare. The two-byte C1 control U+009B and U+2028 are escaped by
  // code point, while the lone 0xff byte is escaped as a byte.
  const struct {
    std::string_view value;
    std::string_view shown;
  } cases[] = {
      {"plain", "plain"},
      {"/path/with/ünïcode", "/path/with/ünïcode"},
      {"a=b", "a=b"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"cr\rtab\t", "\"cr\\rtab\\t\""},
      {"\x1b[31mred", "\"\\u{1b}[31mred\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"c1 \xc2\x9b", "\"c1 \\u{9b}\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"sep\xe2\x80\xa8", "\"sep\\u{2028}\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_value(out, c.value);
    EXPECT_EQ(out, c.shown) << c.value;
  }
}

TEST(FormatTest, NoEventCanForgeASecondLine) {
  // The newlines in target and message are escaped without quotes and the one in the field value
  // inside quotes, so the forged text stays on the same line.
  std::string line;
  format_line(line, kTime, Level::Info, "x\ny", "A\nB.",
              {{"err", "boom\n2025-03-07T00:00:00.000000Z ERROR quorvel: Forged."}}, false);
  // The first newline is the last character, so the line holds nothing but its terminator.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line,
            "2025-03-07T12:34:56.123456Z  INFO x\\ny: A\\nB. "
            "err=\"boom\\n2025-03-07T00:00:00.000000Z ERROR quorvel: Forged.\"\n");
}

TEST(FormatTest, TimestampIsUtcWithMicroseconds) {
  std::string out;
  // One nanosecond before 2000: truncation keeps the last day of 1999.
  append_timestamp(out, sys_days{year{1999} / December / 31} + hours{23} + minutes{59} +
                            seconds{59} + nanoseconds{999'999'999});
  EXPECT_EQ(out, "1999-12-31T23:59:59.999999Z");
}

}  // namespace
}  // namespace zqlog
