// A path shown as text: its bytes as UTF-8, each ill-formed part replaced by
// U+FFFD. For log lines, error texts and every message field that must be
// valid text; the path itself (for opening, hashing, comparing) stays bytes.
#pragma once

#include <filesystem>
#include <string>

#include "base/utf8.h"

namespace helper_common {

inline std::string path_text(const std::filesystem::path& path) { return zq::base::lossy_utf8(path.native()); }

}  // namespace helper_common
