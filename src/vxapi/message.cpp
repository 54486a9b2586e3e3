/*
 * Writes tagged lines to standard error; the printf-style overload formats into a string and
 * passes it to the string overload, which adds the prefix and type.
 */
#include <cstdarg>
#include <cstdio>
#include <string>

#include "vxapi/vxapi.h"

namespace {

const char* type_name(vxMessageType type) {
  switch (type) {
    case vxMessageDebug: return "DEBUG";
    case vxMessageInfo: return "INFO";
    case vxMessageError: return "ERROR";
  }
  return "MESSAGE";
}

}  // namespace

void vxMessage(vxMessageType type, const std::string& text) {
  // One write per line so that lines of several threads do not interleave.
  std::string line = "vxAPI ";
  line += type_name(type);
  line += ": ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void vxMessage(vxMessageType type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // A first vsnprintf on a copy measures the text, because each pass uses up its va_list; a zero
  // or negative length leaves the text empty.
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length));
    // The size passed includes room for the terminating null that vsnprintf always writes.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  }
  va_end(args);
  vxMessage(type, text);
}
