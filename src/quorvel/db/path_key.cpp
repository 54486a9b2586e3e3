#include "quorvel/db/path_key.h"

#include <cstdint>

namespace quorvel::db {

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
