/*
 * Tests path splitting, path equality, path hashing and path sets with tables of cases.
 * components_of walks a PathComponents and collects what it yields. The equality table checks both
 * argument orders and, for each equal pair, that the two hashes match. The set test checks that
 * several spellings of one path merge into a single entry.
 */
#include "quorvel/db/path_key.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::db {
namespace {

// Collects every component that PathComponents yields, in order; an empty path gives an empty
// vector.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> out;
  PathComponents walk(path);
  while (const auto c = walk.next()) out.emplace_back(*c);
  return out;
}

TEST(PathComponentsTest, SplitsAsDocumented) {
  struct Case {
    const char* path;
    std::vector<std::string> components;
  };
  // Per this table, a leading '/' is a component of its own, and repeated or trailing slashes drop
  // out. A '.' after the first component drops out too. A leading '.' is kept once, and '..',
  // names that merely start with '.', and backslashes stay as written.
  const Case cases[] = {
      {"", {}},
      {"/", {"/"}},
      {"/a/b", {"/", "a", "b"}},
      {"//a///b//", {"/", "a", "b"}},
      {"/a/./b/.", {"/", "a", "b"}},
      {"./a", {".", "a"}},
      {"././a", {".", "a"}},
      {".", {"."}},
      {"a/./b", {"a", "b"}},
      {"/./a", {"/", "a"}},
      {"a/../b", {"a", "..", "b"}},
      {".hidden/x", {".hidden", "x"}},
      {"a\\b", {"a\\b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(components_of(c.path), c.components) << c.path;
}

TEST(PathEqualTest, EqualPathsHashAlike) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Equality goes by components alone, and '..' is never resolved. So case, a leading '/', a
  // leading '.' and '..' all make two paths differ.
  const Case cases[] = {
      {"/media/Assets/clip.mov", "/media/Assets/clip.mov", true},
      {"/media/Assets/clip.mov", "/media//Assets/clip.mov/", true},
      {"/media/Assets/clip.mov", "/media/./Assets/./clip.mov", true},
      {"/media/Assets/clip.mov", "/media/assets/clip.mov", false},
      {"/media/Assets/clip.mov", "media/Assets/clip.mov", false},
      {"/media/x/../clip.mov", "/media/clip.mov", false},
      {"./clip.mov", "clip.mov", false},
      {"a/b", "a/b/c", false},
      {"", ".", false},
      {"/", "//", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(path_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    // Only equal pairs must hash alike; unequal pairs are free to collide.
    if (c.equal) {
      EXPECT_EQ(path_hash(c.a), path_hash(c.b)) << c.a;
    }
  }
}

TEST(PathSetTest, MergesEqualPaths) {
  PathSet<std::string> set;
  set.insert("/m/a.mov");
  set.insert("/m//a.mov/");
  set.insert("/m/./a.mov");
  set.insert("/m/A.mov");
  // Three spellings of /m/a.mov merge into one entry and /m/A.mov is a second, so the size is 2.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(std::string("/m/a.mov")));
}

}  // namespace
}  // namespace quorvel::db
