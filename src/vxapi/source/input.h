// The bytes of the media file a request reads, whole. Readers that take the
// whole file at once (still pictures, animations) get it here, and nowhere
// else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vxapi/source/media_input.h"

namespace vxapi {

// A larger file is not read into memory.
inline constexpr std::size_t kMostInputBytes = std::size_t{1} << 30;

// The whole of a regular file of at most kMostInputBytes; empty when it is
// not one, or cannot be read to its end.
std::vector<std::uint8_t> read_input(const MediaInput& input);

}  // namespace vxapi
