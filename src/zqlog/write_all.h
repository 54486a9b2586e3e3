// Writing a whole text to a descriptor whose output may be lost without harm:
// the log's console and daily files, and diagnostics on standard error.
#pragma once

#include <string_view>

namespace zqlog {

// Writes all of `text` to fd, again when a signal interrupts a write; a
// descriptor that fails or accepts nothing loses the rest.
void write_all(int fd, std::string_view text) noexcept;

}  // namespace zqlog
