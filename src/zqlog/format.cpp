/*
 * Turns one log event into a single text line and escapes anything that could end the line or fake
 * another. format_line writes the time stamp, level, target and message, then each field, and
 * wraps these parts in ANSI escape sequences when colour is on. Targets, messages and field names
 * go through append_text, and field values go through append_value. Both paths end in
 * append_escaped, which walks the text one UTF-8 step at a time, so valid non-ASCII characters are
 * copied unchanged while invalid bytes and controls become visible escapes.
 */
#include "zqlog/format.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"

namespace zqlog {
namespace {

// ANSI SGR sequences for reset, dim and italic. Each styled part is followed by kReset, so a style
// never leaks into the next part.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// One ANSI colour sequence per level. A value outside the enum gets no colour instead of a stray
// code.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// C0 and C1 controls, DEL, and the Unicode line and paragraph separators.
bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// Copies `s`, escaping what could break a line. With `quoting`, quotes and
// backslashes are escaped too.
void append_escaped(std::string& out, std::string_view s, bool quoting) {
  while (!s.empty()) {
    const zq::base::Utf8Step step = zq::base::utf8_step(s);
    if (!step.valid) {
      // Only the first byte is escaped and skipped, so a broken sequence does not swallow the
      // valid characters after it.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    const char32_t cp = step.code_point;
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (quoting && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (is_control(cp)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      // A valid printable code point is copied as its original bytes.
      out.append(s.substr(0, step.size));
    }
    s.remove_prefix(step.size);
  }
}

// Quotes are needed for an empty value, so it still shows as "" after "=". They are also needed
// for anything append_escaped would change, and for a space, which would split name=value. "a=b"
// stays bare because "=" is printable.
bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (std::size_t i = 0; i < value.size();) {
    const zq::base::Utf8Step step = zq::base::utf8_step(value.substr(i));
    const char32_t cp = step.code_point;
    if (!step.valid || cp == ' ' || cp == '"' || cp == '\\' || is_control(cp)) return true;
    i += step.size;
  }
  return false;
}

// Fast path: true only when every byte is printable ASCII (0x20 to 0x7E), so the text needs no
// decoding. Any other byte, including valid UTF-8, sends the text through append_escaped.
bool plain(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return false;
  }
  return true;
}

// Messages and targets are written bare, with controls escaped.
void append_text(std::string& out, std::string_view text) {
  // No quoting here: a quote or backslash in a message or target is written as is, and only
  // line-breaking and control characters are escaped.
  if (plain(text)) out.append(text);
  else append_escaped(out, text, false);
}

}  // namespace

void append_value(std::string& out, std::string_view value) {
  // A bare value is copied unchanged. Otherwise it is quoted, and quotes and backslashes inside it
  // are escaped as well.
  if (!needs_quotes(value)) {
    out.append(value);
    return;
  }
  out += '"';
  append_escaped(out, value, true);
  out += '"';
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor truncates rather than rounds, so 23:59:59.999999999 prints as .999999 and never rolls
  // into the next day. Flooring to days also keeps times before the epoch on the right date.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  // hh_mm_ss splits the time since midnight. Its subseconds are in microseconds because micros is,
  // hence the six digits.
  const hh_mm_ss clock{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(),
                 clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

void format_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields, bool colour) {
  if (colour) out += kDim;
  append_timestamp(out, time);
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += level_colour(level);
  // The level is right-aligned in five columns, so "INFO" and "WARN" get a leading space and the
  // line has two spaces after the time stamp.
  fmt::format_to(std::back_inserter(out), "{:>5}", level_name(level));
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += kDim;
  append_text(out, target);
  // The colon sits inside the dimmed part, so with colour the target and ":" share one dim span.
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  append_text(out, message);
  for (const Field& field : fields) {
    out += ' ';
    if (colour) out += kItalic;
    append_text(out, field.name);
    if (colour) {
      out += kReset;
      // Without this reset, italic would carry over to "=" as well as the dim.
      out += kDim;
    }
    out += '=';
    if (colour) out += kReset;
    append_value(out, field.value);
  }
  // The only raw newline: every earlier part is escaped, so one event is always exactly one line.
  out += '\n';
}

}  // namespace zqlog
