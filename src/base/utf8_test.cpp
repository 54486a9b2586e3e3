/*
 * A parameterised test sends each case through is_utf8, utf8_lossy_size, write_utf8_lossy and
 * lossy_utf8, comparing the repaired bytes as spaced hex. A second test checks every field of
 * utf8_step for single steps, including truncated and out-of-range ones.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zq::base {
namespace {

// "61 EF BF BD": the bytes as the cases spell them.
std::string hex_of(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  // Puts a space before every byte except the first.
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{}{:02X}", i ? " " : "", bytes[i]);
  return out;
}

struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
  // The expected repaired bytes, each as two hex digits, separated by spaces.
  const char* lossy_hex;  // the form written on encode
};
// Shown by its name, also in the test's listing.
void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.name; }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ValidatesAndReplaces) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(is_utf8(c.text), c.valid);
  const std::string expected = c.lossy_hex;
  // n bytes take 3n-1 characters of hex, so the byte count is (length+1)/3: "61 62" has 5
  // characters and gives 2, and "" gives 0.
  const std::size_t size = (expected.size() + 1) / 3;
  ASSERT_EQ(utf8_lossy_size(c.text), size);
  std::vector<std::uint8_t> written(size);
  // The returned pointer must be exactly the end of the buffer sized by utf8_lossy_size.
  EXPECT_EQ(write_utf8_lossy(c.text, written.data()), written.data() + written.size());
  EXPECT_EQ(hex_of(written.data(), written.size()), expected);
  const std::string copy = lossy_utf8(c.text);
  EXPECT_EQ(hex_of(reinterpret_cast<const std::uint8_t*>(copy.data()), copy.size()), expected);
}

// The lambda names each instance after its case, so a failure shows which one.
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

TEST(Utf8StepTest, CoversOneCharacterOrTheIllFormedPart) {
  struct Case {
    std::string_view text;
    Utf8Step step;
  };
  // C0 is never a lead byte, so the step covers 1 byte; a lone F0 is truncated at 1.
  const Case cases[] = {
      {"a", {1, true, false, U'a'}},
      {"\xC3\xA9x", {2, true, false, 0xE9}},
      {"\xE2\x82\xAC", {3, true, false, 0x20AC}},
      {"\xF4\x8F\xBF\xBF", {4, true, false, 0x10FFFF}},
      {"\xC0\xAF", {1, false, false, 0}},          // overlong lead
      {"\xED\xA0\x80", {1, false, false, 0}},      // surrogate: the second byte is out of range
      {"\xE2\x82" "a", {2, false, false, 0}},      // the third byte is no continuation
      {"\xE2\x82", {2, false, true, 0}},           // the text ends inside the sequence
      {"\xF0", {1, false, true, 0}},
      {"\xFF", {1, false, false, 0}},
  };
  for (const Case& c : cases) {
    const Utf8Step step = utf8_step(c.text);
    EXPECT_EQ(step.size, c.step.size) << testing::PrintToString(c.text);
    EXPECT_EQ(step.valid, c.step.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(step.truncated, c.step.truncated) << testing::PrintToString(c.text);
    EXPECT_EQ(step.code_point, c.step.code_point) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace zq::base
