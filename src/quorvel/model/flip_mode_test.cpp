/*
 * Tests the text form of FlipMode in three tables: numbers written as text, texts read as numbers,
 * and bad texts read to the fixed message of their error. Each table runs in a loop and streams
 * its input into the failure output, so a failing row can be told apart from the others. The
 * reading table also writes some results back, which shows that reading and then writing gives a
 * normalized text.
 */
#include "quorvel/model/flip_mode.h"

#include <gtest/gtest.h>

namespace quorvel::model {
namespace {

TEST(FlipMode, WritesSetNamesThenUnnamedBitsInHex) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {0, ""},
      {1, "Vertical"},
      {2, "Horizontal"},
      {3, "Vertical | Horizontal"},
      {4, "0x4"},
      {5, "Vertical | 0x4"},
      {6, "Horizontal | 0x4"},
      {255, "Vertical | Horizontal | 0xfc"},
      {0xFFFFFFFF, "Vertical | Horizontal | 0xfffffffc"},
  };
  // The named bits are written first and all the other bits as one hex piece: 255 & ~3 = 252,
  // which is written as 0xfc after the two names.
  for (const auto& [bits, text] : cases) EXPECT_EQ(to_string(FlipMode{bits}), text) << bits;
}

TEST(FlipMode, ReadsNamesHexAndBlanks) {
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"", 0},
      {"   \t ", 0},
      {"None", 0},
      {"Both", 3},
      {"Vertical|Horizontal", 3},
      {"  Horizontal |  Vertical ", 3},
      {"Vertical | Horizontal | Both", 3},
      {"0x0004", 4},
      {"0x000000004", 4},
      {"0x+4", 4},
      {"0xffffffff", 0xFFFFFFFF},
      {"0xFFFFFFFF", 0xFFFFFFFF},
      {"Vertical | 0xfc", 0xFD},
      {"\xc2\xa0Vertical\xe3\x80\x80", 1},  // no-break space and ideographic space are white space
  };
  for (const auto& [text, bits] : cases) {
    auto mode = parse_flip_mode(text);
    ASSERT_TRUE(mode.has_value()) << text;
    EXPECT_EQ(mode->bits, bits) << text;
  }
  // Reading and then writing normalizes the text: None becomes empty, Both becomes the two names,
  // and a padded hex piece becomes its shortest form.
  EXPECT_EQ(to_string(*parse_flip_mode("None")), "");
  EXPECT_EQ(to_string(*parse_flip_mode("Both")), "Vertical | Horizontal");
  EXPECT_EQ(to_string(*parse_flip_mode("0x000000004")), "0x4");
}

TEST(FlipMode, RejectsBadPiecesWithTheirFixedTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"|Vertical", "encountered empty flag"},
      {"Vertical|", "encountered empty flag"},
      {"Vertical||Horizontal", "encountered empty flag"},
      {"Vertical | | Horizontal", "encountered empty flag"},
      {"vertical", "unrecognized named flag"},
      {"V", "unrecognized named flag"},
      {"0X4", "unrecognized named flag"},
      {"0x", "invalid hex flag"},
      {"0x+", "invalid hex flag"},
      {"0x-4", "invalid hex flag"},
      {"0x++4", "invalid hex flag"},
      {"0xg", "invalid hex flag"},
      {"0x4 4", "invalid hex flag"},
      {"0x100000000", "invalid hex flag"},
      {"0x1ffffffff", "invalid hex flag"},
      {"Vertical | nope | 0x", "unrecognized named flag"},  // the first error ends the reading
  };
  for (const auto& [text, message] : cases) {
    auto mode = parse_flip_mode(text);
    ASSERT_FALSE(mode.has_value()) << text;
    EXPECT_EQ(message_of(mode.error()), message) << text;
  }
}

}  // namespace
}  // namespace quorvel::model
