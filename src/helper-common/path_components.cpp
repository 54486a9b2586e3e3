/*
 * Walks a path's components through a string_view over the part not yet read, and compares paths
 * component by component without copying text or touching the file system.
 */
#include "helper-common/path_components.h"

namespace helper_common {

PathComponents::PathComponents(std::string_view path) noexcept : rest_(path) {}

std::optional<std::string_view> PathComponents::next() noexcept {
  // The root and a leading "." are recognised only on the first call.
  if (at_start_) {
    at_start_ = false;
    if (!rest_.empty() && rest_.front() == '/') {
      rest_.remove_prefix(1);
      return std::string_view("/");
    }
    // A leading "." of a relative path is kept as a component of its own.
    if (rest_ == "." || rest_.starts_with("./")) {
      rest_.remove_prefix(1);
      return std::string_view(".");
    }
  }
  while (!rest_.empty()) {
    const std::size_t end = rest_.find('/');
    const std::string_view name = rest_.substr(0, end);
    // Drops the name and its separator; the empty name in "a//b" is then skipped below.
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    if (name.empty() || name == ".") continue;
    return name;
  }
  return std::nullopt;
}

bool path_equal(std::string_view a, std::string_view b) noexcept {
  PathComponents left(a);
  PathComponents right(b);
  for (;;) {
    const auto l = left.next();
    const auto r = right.next();
    // The paths are equal only when both run out on the same step.
    if (!l || !r) return !l && !r;
    if (*l != *r) return false;
  }
}

bool path_under(std::string_view path, std::string_view folder) noexcept {
  PathComponents inner(path);
  PathComponents outer(folder);
  for (;;) {
    const auto o = outer.next();
    // Every folder component has matched, so the path is under the folder, the folder itself
    // included.
    if (!o) return true;
    const auto i = inner.next();
    if (!i || *i != *o) return false;
  }
}

}  // namespace helper_common
