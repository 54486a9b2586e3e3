/*
 * Table tests for `check_utf8`, pinning the index and length of the first error for several kinds
 * of bad bytes, and exact-text tests for the two error messages and for `quote_debug`'s escaping.
 */
#include "quorvel/db/text_forms.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvel::db {
namespace {

TEST(CheckUtf8Test, ReportsFirstErrorLikeAStrictDecoder) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Error> error;
  };
  // Each case gives the expected first error; only the first bad sequence is reported, with its
  // start index and, when the input ended mid-sequence, no length.
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC", std::nullopt},
      {"ab\xFF", Utf8Error{2, 1}},
      {"\x80", Utf8Error{0, 1}},
      {"\xC0\x80", Utf8Error{0, 1}},          // overlong lead byte
      {"x\xE0\x80\x80", Utf8Error{1, 1}},      // overlong three-byte form
      {"\xED\xA0\x80", Utf8Error{0, 1}},      // surrogate
      {"\xE2\x82x", Utf8Error{0, 2}},
      {"\xF0\x9F\x8Ex", Utf8Error{0, 3}},
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},  // beyond U+10FFFF
      {"ok\xE2\x82", Utf8Error{2, std::nullopt}},
      {"\xF0", Utf8Error{0, std::nullopt}},
  };
  // The bytes are printed on failure so that a failing case can be told from the others.
  for (const Case& c : cases) EXPECT_EQ(check_utf8(c.bytes), c.error) << testing::PrintToString(c.bytes);
}

TEST(CheckUtf8Test, ErrorTexts) {
  // The message wording is fixed here word for word; callers' error texts embed it.
  EXPECT_EQ((Utf8Error{7, 1}).to_string(), "invalid utf-8 sequence of 1 bytes from index 7");
  EXPECT_EQ((Utf8Error{3, std::nullopt}).to_string(), "incomplete utf-8 byte sequence from index 3");
}

TEST(QuoteDebugTest, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quote_debug(""), "\"\"");
  // Each backslash in the input comes out doubled, and the quotes are added around the whole text.
  EXPECT_EQ(quote_debug("IO error: C:\\db\\LOCK"), "\"IO error: C:\\\\db\\\\LOCK\"");
  EXPECT_EQ(quote_debug("say \"hi\"\n\t\x1b"), "\"say \\\"hi\\\"\\n\\t\\u{1b}\"");
  // Non-ASCII text that is valid UTF-8 is kept as it is, not escaped.
  EXPECT_EQ(quote_debug("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

}  // namespace
}  // namespace quorvel::db
