/*
 * Checks is_utf8 and to_valid_utf8 against one table: each case gives the text's validity and its
 * expected repair, and the repair must itself be valid.
 */
#include "vxapi/media/tag_text.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace vxapi {
namespace {

struct Utf8Case {
  std::string_view text;
  bool valid;
  std::string_view repaired;
};

TEST(Utf8, ChecksAndRepairs) {
  // Bad input gets one replacement per byte: the surrogate's three bytes become three, and the cut
  // two-byte tail becomes two.
  const Utf8Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\x84rtist", true, "\xC3\x84rtist"},                  // Ä
      {"\xF0\x9F\x8E\xB5", true, "\xF0\x9F\x8E\xB5"},            // four bytes
      {"a\xFFz", false, "a\xEF\xBF\xBDz"},                        // stray byte
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"end\xE2\x82", false, "end\xEF\xBF\xBD\xEF\xBF\xBD"},      // cut short
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(zq::base::is_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(to_valid_utf8(c.text), c.repaired) << c.text;
    // Checked for valid input as well as for repaired input.
    EXPECT_TRUE(zq::base::is_utf8(to_valid_utf8(c.text)));
  }
}

}  // namespace
}  // namespace vxapi
