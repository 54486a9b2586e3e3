#include "quorvel/db/path_key.h"

#include <cstdint>

namespace quorvel::db {

PathComponents::PathComponents(std::string_view path) noexcept : rest_(path) {}

std::optional<std::string_view> PathComponents::next() noexcept {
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
    if (!l || !r) return !l && !r;
    if (*l != *r) return false;
  }
}

std::size_t path_hash(std::string_view path) noexcept {
  // FNV-1a over the components, each preceded by a '/' byte: a name never
  // holds '/', so the stream tells the component lists apart.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto feed = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  PathComponents components(path);
  while (const auto component = components.next()) {
    feed('/');
    for (const char c : *component) feed(static_cast<unsigned char>(c));
  }
  return static_cast<std::size_t>(hash);
}

}  // namespace quorvel::db
