/*
 * Checks path_text against a table: well-formed bytes pass unchanged, each ill-formed part becomes
 * U+FFFD, and an empty path gives empty text.
 */
#include "helper-common/path_text.h"

#include <gtest/gtest.h>

namespace helper_common {
namespace {

TEST(PathTextTest, ReplacesEachIllFormedPartWithTheReplacementCharacter) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"/home/u/Easter 2024", "/home/u/Easter 2024"},
      {"/home/u/\xc3\xa9t\xc3\xa9", "/home/u/\xc3\xa9t\xc3\xa9"},
      {"/x/a\xff" "b", "/x/a\xef\xbf\xbd" "b"},
      {"/x/\xe2\x82", "/x/\xef\xbf\xbd"},                         // a cut sequence is one part
      {"/x/\xed\xa0\x80", "/x/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is three
      {"", ""},
  };
  // Each path is built from raw bytes, and the text is compared with the expected bytes exactly.
  for (const Case& c : cases) EXPECT_EQ(path_text(std::filesystem::path(c.bytes)), c.text) << c.bytes;
}

}  // namespace
}  // namespace helper_common
