// Paths compared by their POSIX components, never as plain text.
//
// A path's components are an optional root ("/"), then the names between
// separators. Only "/" separates. Empty names (repeated or trailing
// separators) are dropped, and so is every "." except one at the very start
// of a relative path. ".." is a name like any other and is not resolved.
// Names compare byte for byte. Nothing is looked up in the file system, so
// "/a//b/" equals "/a/b" but "a/../b" does not equal "b".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace helper_common {

// Walks the components of a path in order. The root, when the path has one,
// is given first as "/".
class PathComponents {
 public:
  explicit PathComponents(std::string_view path) noexcept;

  // The next component, or nothing at the end.
  std::optional<std::string_view> next() noexcept;

 private:
  std::string_view rest_;
  bool at_start_ = true;
};

bool path_equal(std::string_view a, std::string_view b) noexcept;

// Whether `path` lies under `folder`: the folder's components begin the
// path's. A path counts as under itself (path_equal paths). "/a/bc" is not
// under "/a/b"; nothing is resolved, so "/a/b/../c" is under "/a/b".
bool path_under(std::string_view path, std::string_view folder) noexcept;

inline bool path_under(const std::filesystem::path& path, const std::filesystem::path& folder) noexcept {
  return path_under(std::string_view(path.native()), std::string_view(folder.native()));
}

}  // namespace helper_common
