// Texts from a media file's tags, made valid UTF-8 for the metadata a
// snapshot reports.
#pragma once

#include <string>
#include <string_view>

namespace vxapi {

// `text` with every byte that does not start a well-formed character
// replaced by U+FFFD: a tag cut inside a character keeps one replacement per
// byte lost (zq::base::lossy_utf8 replaces each ill-formed part as a whole).
std::string to_valid_utf8(std::string_view text);

}  // namespace vxapi
