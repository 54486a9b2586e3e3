/*
 * Table-driven tests of the UTF-8 functions. Each case gives a text, whether is_utf8 must accept
 * it, and the exact bytes the lossy copy must produce. The test checks validity, then the lossy
 * size against the expected byte count, then that write_utf8_lossy ends exactly at the end of a
 * buffer of that size, and finally the bytes themselves. Comparing through to_hex makes a failure
 * print readable byte pairs.
 */
#include "proto/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "proto/test_hex.h"

namespace zq::wire {
namespace {

struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
  const char* lossy_hex;  // the form written on encode
};
// Shown by its name, also in the test's listing.
void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.name; }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ValidatesAndReplaces) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(is_utf8(c.text), c.valid);
  const Bytes expected = from_hex(c.lossy_hex);
  // ASSERT stops here so a wrong size never leads to a write into a buffer sized from the
  // expectation.
  ASSERT_EQ(utf8_lossy_size(c.text), expected.size());
  Bytes written(expected.size());
  // An end pointer that matches the buffer end shows the writer produced exactly the counted
  // bytes.
  EXPECT_EQ(write_utf8_lossy(c.text, written.data()), written.data() + written.size());
  EXPECT_EQ(to_hex(written), to_hex(expected));
}

// The last argument names each instance after its case, so failures identify the case.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(
        Utf8Case{"empty", "", true, ""},
        Utf8Case{"ascii", "ab", true, "61 62"},
        Utf8Case{"two_three_four_bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
                 "C3 A9 E2 82 AC F0 9F 98 80"},
        Utf8Case{"highest_code_point", "\xF4\x8F\xBF\xBF", true, "F4 8F BF BF"},
        Utf8Case{"lone_continuation", "a\x80" "b", false, "61 EF BF BD 62"},
        Utf8Case{"overlong_two_byte", "\xC0\xAF", false, "EF BF BD EF BF BD"},
        Utf8Case{"overlong_three_byte", "\xE0\x80\xAF", false, "EF BF BD EF BF BD EF BF BD"},
        Utf8Case{"surrogate", "\xED\xA0\x80", false, "EF BF BD EF BF BD EF BF BD"},
        Utf8Case{"above_10FFFF", "\xF4\x90\x80\x80", false,
                 "EF BF BD EF BF BD EF BF BD EF BF BD"},
        Utf8Case{"truncated_sequence_is_one_replacement", "\xE2\x82" "a", false, "EF BF BD 61"},
        Utf8Case{"truncated_at_end", "a\xF0\x9F\x98", false, "61 EF BF BD"},
        Utf8Case{"invalid_lead", "\xFF", false, "EF BF BD"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace zq::wire
