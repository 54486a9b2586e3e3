/*
 * Tests SipHash-1-3 against known values, and against itself when bytes arrive in pieces. Checks
 * that path_hash feeds exactly each kept component's bytes followed by the running value, so
 * spellings of one path agree while a change of case, name or component split does not.
 */
#include "helper-common/path_hash.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace helper_common {
namespace {

// Builds the same 8 little-endian bytes that write_u64 feeds, so expected streams can be spelled
// out by hand.
std::string u64_le(std::uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<unsigned char>(value >> (8 * i))));
  return out;
}

// Byte streams with known SipHash-1-3 values (keys 0): what the hash of a
// drive path, a network-share path and a lower-case drive letter feeds.
TEST(SipHash13Test, KnownValues) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"drive path", u64_le(2) + "C" + "Shows" + "Easter 2024" + u64_le(0x1000000000000003ULL),
       7350327052484764128ULL},
      {"share path",
       u64_le(1) + u64_le(6) + "server" + u64_le(5) + "share" + "Shows" + "Sunday" + u64_le(0xd000000000000001ULL),
       11213220928273766257ULL},
      {"one-letter name", u64_le(2) + "C" + "X" + u64_le(0x4000000000000000ULL), 6347168571519473741ULL},
  };
  // 33 bytes is four full blocks plus one tail byte, and 54 is six plus six, so both full blocks
  // and a leftover tail reach finish.
  ASSERT_EQ(cases[0].bytes.size(), 33u);
  ASSERT_EQ(cases[1].bytes.size(), 54u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(siphash13(c.bytes), c.hash);
    // Fed in pieces of every size, the bytes hash alike.
    for (std::size_t piece = 1; piece <= 9; ++piece) {
      SipHasher13 hasher;
      // Pieces of 1 to 9 bytes split the stream at every offset within a block, and 9 makes each
      // write cross a block boundary.
      for (std::size_t at = 0; at < c.bytes.size(); at += piece)
        hasher.write(std::string_view(c.bytes).substr(at, piece));
      EXPECT_EQ(hasher.finish(), c.hash) << "pieces of " << piece;
    }
  }
}

TEST(SipHash13Test, WriteU64IsEightLittleEndianBytes) {
  SipHasher13 a;
  a.write("x");
  a.write_u64(0x0102030405060708ULL);
  // The one byte written first makes the eight bytes of the u64 straddle the first block boundary.
  EXPECT_EQ(a.finish(), siphash13(std::string("x").append(u64_le(0x0102030405060708ULL))));
}

// What path_hash feeds for these names: each name's bytes, then c.
std::string fed_for(std::initializer_list<std::string> names) {
  std::uint64_t c = 0;
  std::string bytes;
  for (const std::string& name : names) {
    bytes += name;
    // Rotation right by 2 written out with shifts, independent of the std::rotr that path_hash
    // uses.
    c = (c + name.size()) >> 2 | (c + name.size()) << 62;
  }
  return bytes + u64_le(c);
}

TEST(PathHashTest, FeedsComponentsAndTheirRunningLength) {
  EXPECT_EQ(path_hash("/home/u/Shows/Easter 2024"), 10103442525576832203ULL);
  EXPECT_EQ(path_hash("/home/u/Shows/Easter 2024"), siphash13(fed_for({"home", "u", "Shows", "Easter 2024"})));
  // The root yields no component, so only c = 0 is fed.
  EXPECT_EQ(path_hash("/"), siphash13(u64_le(0)));
}

TEST(PathHashTest, SpellingsWithTheSameComponentsHashAlike) {
  const std::uint64_t base = path_hash("/home/u/Shows/Easter 2024");
  for (const char* same : {"/home/u/Shows/Easter 2024/", "//home/u//Shows/./Easter 2024/.", "home/u/Shows/Easter 2024",
                           "./home/u/Shows/Easter 2024"})
    EXPECT_EQ(path_hash(same), base) << same;
  // A change of case, a ".." component and a moved separator each change what is fed;
  // "/home/uShows" feeds the same bytes but a different c.
  for (const char* other : {"/home/u/Shows/easter 2024", "/home/u/Shows/../Shows/Easter 2024", "/home/uShows/Easter 2024"})
    EXPECT_NE(path_hash(other), base) << other;
}

TEST(PathHashTest, NamesThatAreNotUtf8AreFedAsTheirBytes) {
  const std::string name = "Show\xff";
  EXPECT_EQ(path_hash("/x/" + name), siphash13(fed_for({"x", name})));
  // The byte 0xff is hashed as it is, so the path differs from one holding the replacement
  // character's three bytes.
  EXPECT_NE(path_hash("/x/" + name), path_hash("/x/Show\xef\xbf\xbd"));
}

}  // namespace
}  // namespace helper_common
