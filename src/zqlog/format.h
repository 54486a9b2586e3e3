// The text form of a log event: one line, ending in "\n".
//
//   2025-03-07T12:34:56.123456Z  INFO quorvel::workspace: Opened workspace. path=/show
//
// The UTC time stamp with microseconds, the level right-aligned to five
// characters, the target and ":", the message, then the fields as
// name=value. With colour, the time stamp and target are dimmed, the level
// coloured by severity and field names set in italics.
//
// Nothing in an event can break or forge a line: a field value that is empty
// or holds white space, a quote, a backslash or anything that is not a
// printable character is written in quotes with escapes ("a\nb", "\u{1b}"),
// and control characters in messages and targets are escaped the same way.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "zqlog/log.h"

namespace zqlog {

void format_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields, bool colour);

// A field value as it appears in a line.
void append_value(std::string& out, std::string_view value);

// "2025-03-07T12:34:56.123456Z"
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time);

}  // namespace zqlog
