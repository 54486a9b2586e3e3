// Which media files are treated as sound only (no frame is rendered for them).
#pragma once

#include <array>
#include <string_view>

namespace plaxen {

// Tested in this order, as suffixes of the lower-cased extension.
inline constexpr std::array<std::string_view, 12> kAudioExtensions = {
    "caf", "aac", "aifc", "aiff", "midi", "mp3", "m4a", "wav", "mpa", "wma", "mid", "aif"};

// True when the extension of the path's last component (ASCII letters
// compared without case, at least three bytes long) ends with one of
// kAudioExtensions: "A.MP3" and "a.xmp3" are, "a.mp4", ".mp3" and "mp3" are not.
bool is_audio_only(std::string_view path);

}  // namespace plaxen
