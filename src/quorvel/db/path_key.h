// Path equality and hashing by components, for lookups and sets of media
// file paths. Equality is helper_common::path_equal (see path_components.h):
// two paths are equal when their component lists are equal.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "helper-common/path_components.h"

namespace quorvel::db {

using helper_common::path_equal;
using helper_common::path_under;
using helper_common::PathComponents;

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
