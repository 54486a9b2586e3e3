// Exact reads and whole writes on plain file descriptors, blocking.
//
// Both retry on EINTR and, when the descriptor's open file description is in
// non-blocking mode (set by another process that shares it), wait with poll
// instead of failing with EAGAIN. read_exact_fd gives UnexpectedEof without a
// message when the stream ends first; write_all_fd gives WriteZero when a
// write accepts no bytes. The blocking counterparts of stream_io.h.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "helper-common/io_error.h"

namespace helper_common {

std::expected<void, IoError> read_exact_fd(int fd, std::span<std::uint8_t> buffer);
std::expected<void, IoError> write_all_fd(int fd, std::span<const std::uint8_t> bytes);

}  // namespace helper_common
