// The bytes of the media file a request reads, whole, and how many threads
// one request's decoding may use. Readers that take the whole file at once
// (still pictures, animations) get it here, and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vxapi/media_input.h"

namespace vxengine {

// A larger file is not read into memory.
inline constexpr std::size_t kMostInputBytes = std::size_t{1} << 30;

// The whole of a regular file of at most kMostInputBytes; empty when it is
// not one, or cannot be read to its end.
std::vector<std::uint8_t> read_input(const MediaInput& input);

// The most threads one request decodes or converts a picture on: the cores
// the engine may keep busy (cores.h), at most eight.
int decoding_threads() noexcept;

}  // namespace vxengine
