#include "plaxen/audio_file.h"

#include <string>

#include "base/utf8.h"

namespace plaxen {

namespace {

// The extension of the last path component, or an empty view when there is
// none: no dot, a dot only in front ("".profile"), or the component "..".
std::string_view extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

bool is_audio_only(std::string_view path) {
  const std::string_view found = extension(path);
  if (found.size() < 3 || !zq::base::is_utf8(found)) return false;
  std::string lower(found);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view audio : kAudioExtensions) {
    if (lower.ends_with(audio)) return true;
  }
  return false;
}

}  // namespace plaxen
