// Writing a whole text to a descriptor whose output may be lost without harm:
// the log's console and daily files, and diagnostics on standard error.
#pragma once

#include <string_view>

namespace zqlog {

// Writes all of `text` to fd, again when a signal interrupts a write; a
// descriptor that fails or accepts nothing loses the rest.
void write_all(int fd, std::string_view text) noexcept;

// Writes `text` to fd without ever waiting for the reader: each piece of at
// most PIPE_BUF bytes is written only when poll says the descriptor takes it
// now (which for a pipe, a socket or a terminal means the piece fits), and
// whatever does not fit at once is dropped. For the console copy of the log,
// which a parent that never reads its standard error must not stall. Gives
// false when something was dropped.
bool write_without_waiting(int fd, std::string_view text) noexcept;

}  // namespace zqlog
