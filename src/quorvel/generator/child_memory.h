// The pool's memory shared among its children: each child's share of the
// machine's memory (MemTotal divided among the pool's children) is the
// resident memory it may keep after an answer, and, within plaxen's own cap
// and above what the largest media need, its address-space limit, so that
// the children's limits together stay within the machine. The pool's
// default options carry the shares (pool.cpp, default_pool_options); the
// client sets the limit and checks the resident memory (client.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvel/generator/client.h"

namespace quorvel::generator {

// The least address space a child is given: the largest fixtures peak at
// 0.65 GiB of address space (a 200-megapixel JPEG), and threads reserve
// stacks and allocator arenas beside it.
inline constexpr std::uint64_t kLeastChildAddressSpace = std::uint64_t{2} << 30;
// The most: plaxen's own limit.
inline constexpr std::uint64_t kMostChildAddressSpace = std::uint64_t{6} << 30;

// One child's share of `machine_bytes` among `children`: the resident memory
// it may keep, and its address space (the share, at least
// kLeastChildAddressSpace, at most kMostChildAddressSpace).
struct MemoryShare {
  std::uint64_t resident = 0;
  std::uint64_t address_space = 0;
};
MemoryShare memory_share(std::uint64_t machine_bytes, std::size_t children);
// The machine's memory (MemTotal); nothing when unknown.
std::optional<std::uint64_t> machine_memory();

// A value of /proc/meminfo ("MemTotal", "MemAvailable") in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view name);
// ChildSettings with each child's share of the machine among `children`
// (unchanged when the machine's memory is unknown).
ChildSettings with_memory_share(ChildSettings settings, std::size_t children);

}  // namespace quorvel::generator
