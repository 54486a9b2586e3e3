/*
 * Reads the machine's memory from /proc/meminfo and divides it among a pool's children. Each child
 * gets a resident share and an address-space limit clamped between the least and most constants.
 * with_memory_share writes both into ChildSettings only when MemTotal could be read.
 */
#include "quorvel/generator/child_memory.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace quorvel::generator {

std::optional<std::uint64_t> meminfo_bytes(std::string_view name) {
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    // The ':' must follow the name directly, so a longer key that starts with the name does not
    // match.
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    std::istringstream fields(line.substr(name.size() + 1));
    std::uint64_t kib = 0;
    // /proc/meminfo gives values in KiB.
    if (fields >> kib) return kib * 1024;
  }
  return std::nullopt;
}

MemoryShare memory_share(std::uint64_t machine_bytes, std::size_t children) {
  // Zero children counts as one. Example: 16 GiB among 4 gives 4 GiB for both values; among 16 it
  // gives 1 GiB resident but a 2 GiB address space.
  const std::uint64_t resident = machine_bytes / std::max<std::size_t>(children, 1);
  return MemoryShare{resident, std::clamp(resident, kLeastChildAddressSpace, kMostChildAddressSpace)};
}

std::optional<std::uint64_t> machine_memory() { return meminfo_bytes("MemTotal"); }

ChildSettings with_memory_share(ChildSettings settings, std::size_t children) {
  if (const auto machine = machine_memory()) {
    const MemoryShare share = memory_share(*machine, children);
    settings.resident_share = share.resident;
    settings.address_space = share.address_space;
  }
  return settings;
}

}  // namespace quorvel::generator
