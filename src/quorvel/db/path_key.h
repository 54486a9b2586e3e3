// Path equality and hashing by components, for lookups and sets of media
// file paths.
//
// Two paths are equal when their component lists are equal: an optional root
// ("/"), then the names between separators. Only "/" separates. Empty names
// (repeated or trailing separators) are dropped, and so is every "." except
// one at the very start of a relative path. ".." is a name like any other and
// is not resolved. Names compare byte for byte. Nothing is looked up in the
// file system, so "/a//b/" equals "/a/b" but "a/../b" does not equal "b".
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quorvel::db {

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
std::size_t path_hash(std::string_view path) noexcept;

// Paths of either kind reduce to their native text.
inline std::string_view path_text(std::string_view path) noexcept { return path; }
inline std::string_view path_text(const std::string& path) noexcept { return path; }
inline std::string_view path_text(const std::filesystem::path& path) noexcept { return path.native(); }

// Hash and equality functors for unordered containers of paths (std::string
// or std::filesystem::path).
struct PathHash {
  using is_transparent = void;
  template <typename P>
  std::size_t operator()(const P& path) const noexcept {
    return path_hash(path_text(path));
  }
};

struct PathEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return path_equal(path_text(a), path_text(b));
  }
};

template <typename Path>
using PathSet = std::unordered_set<Path, PathHash, PathEqual>;

}  // namespace quorvel::db
