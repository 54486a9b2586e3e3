// Writes a list of values as quoted texts between brackets, for log fields and
// error texts: quoted_list(paths, '[', ']', text_of) gives ["a", "b"]. Quotes
// and backslashes inside a text are escaped with a backslash.
#pragma once

#include <string>

namespace quorvel::monitor {

template <typename Range, typename Text>
std::string quoted_list(const Range& items, char open, char close, Text text) {
  std::string out(1, open);
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    out += '"';
    const std::string value(text(item));
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    first = false;
  }
  out += close;
  return out;
}

}  // namespace quorvel::monitor
