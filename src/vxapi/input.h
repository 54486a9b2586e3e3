// The bytes of the media file a request reads, and how many threads one
// request's decoding may use. Readers that take the whole file at once
// (still pictures, animations) get it here, and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vxengine {

// A larger file is not read into memory.
inline constexpr std::size_t kMostInputBytes = std::size_t{1} << 30;

// The first `bytes` of a regular file (fewer when it is shorter); empty when
// it cannot be read.
std::vector<std::uint8_t> read_head(const std::string& path, std::size_t bytes);

// The whole of a regular file of at most kMostInputBytes; empty when it is
// not one, or cannot be read to its end.
std::vector<std::uint8_t> read_input(const std::string& path);

// The most threads one request decodes or converts a picture on: the
// machine's cores, at most eight.
int decoding_threads() noexcept;

}  // namespace vxengine
