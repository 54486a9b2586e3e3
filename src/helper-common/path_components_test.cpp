#include "helper-common/path_components.h"

#include <string>

#include <gtest/gtest.h>

namespace helper_common {
namespace {

TEST(PathUnderTest, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool under;
  };
  const Case cases[] = {
      {"/show/Media/Assets/a.mov", "/show/Media/Assets", true},
      {"/show/Media/Assets/sub/a.mov", "/show/Media/Assets/", true},
      {"/show//Media/./Assets/a.mov", "/show/Media/Assets", true},
      {"/show/Media/Assets", "/show/Media/Assets", true},  // a path lies under itself
      {"/show/Media/AssetsX/a.mov", "/show/Media/Assets", false},
      {"/show/Media/a.mov", "/show/Media/Assets", false},
      {"/show/media/assets/a.mov", "/show/Media/Assets", false},  // case counts
      {"/show/Media/Assets/../x.mov", "/show/Media/Assets", true},  // ".." is not resolved
      {"show/Media/Assets/a.mov", "/show/Media/Assets", false},  // relative never under absolute
      {"/a.mov", "/", true},
      {"./a.mov", ".", true},
      {"a.mov", ".", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_under(std::string_view(c.path), std::string_view(c.folder)), c.under)
        << c.path << " under " << c.folder;
    // Agrees with equality: a folder spelled another equal way gives the same answer.
    const std::string respelled = std::string(c.folder) + "/./";
    if (std::string_view(c.folder) != ".") {
      EXPECT_EQ(path_under(std::filesystem::path(c.path), std::filesystem::path(respelled)), c.under) << c.path;
    }
  }
}

}  // namespace
}  // namespace helper_common
