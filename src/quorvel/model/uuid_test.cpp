/*
 * Checks Uuid::parse on each accepted form and on each kind of failure with its exact detail text.
 * Also checks the lower-case hyphenated output, and that new_v4 gives distinct keys with the
 * version and variant bits set.
 */
#include "quorvel/model/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace quorvel::model {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Upper case, mixed case with the urn prefix, braces and the bare 32-digit form must all write
// back as the same lower-case text.
TEST(Uuid, ParsesEveryAcceptedFormAndWritesLowerCaseHyphenated) {
  const std::string_view forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67E55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (std::string_view form : forms) {
    auto id = Uuid::parse(form);
    ASSERT_TRUE(id.has_value()) << form << ": " << id.error();
    EXPECT_EQ(id->to_string(), kCanonical) << form;
  }
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
}

TEST(Uuid, ExplainsWhyATextIsNoUuid) {
  struct Case {
    std::string_view text;
    std::string_view detail;
  };
  // Character positions count from 1 and include a leading brace, so the same x is at 8 bare and 9
  // braced; "é" is two bytes but is reported as one found text.
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"abc", "invalid length: expected length 32 for simple format, found 3"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:", "invalid group count: expected 5, found 1"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e5504x-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 8"},
      {"{67e5504x-10b1-426f-9247-bb680e5fe0c8}",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 9"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\xc3\xa9` at "
       "35"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b-1426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 4, found 3"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c80", "invalid group length in group 4: expected 12, found 13"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c}", "invalid group length in group 4: expected 12, found 13"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8-", "invalid group count: expected 5, found 6"},
  };
  for (const Case& c : cases) {
    auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error(), c.detail) << c.text;
  }
  EXPECT_EQ(uuid_parse_failure("x"), "UUID parsing failed: x");
}

TEST(Uuid, NewKeysAreRandomVersionFourWithTheRfcVariant) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = Uuid::new_v4();
    // The high nibble of byte 6 must be 4, and the top two bits of byte 8 must be binary 10.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    const std::string text = id.to_string();
    // Byte 6 starts at text index 14, after eight digits, a hyphen, four digits and a hyphen, so
    // its high nibble is the 15th character.
    EXPECT_EQ(text[14], '4');
    seen.insert(id);
  }
  // 64 distinct entries in the ordered set mean that no two generated keys were equal.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace quorvel::model
