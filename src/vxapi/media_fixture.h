// Media files made at run time with the ffmpeg command, for tests and
// benchmarks, and a temporary folder that removes itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vxtest {

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Everything readable from a descriptor up to its end (or a read error).
std::string read_all(int fd);

// Runs a program found on PATH (no shell) with standard input empty and
// standard error discarded; answers its standard output, or nothing when it
// could not start or did not exit with 0.
std::optional<std::string> run_capture(const std::vector<std::string>& argv);

// True when both ffmpeg and ffprobe can be run.
bool ffmpeg_available();

// Runs ffmpeg quietly with these arguments; true when it succeeded.
bool ffmpeg(const std::vector<std::string>& args);

// An H.264 clip whose frame N is grey of level 16 + 8 * N (N below 25), at
// `rate` frames a second, a key frame every `gop` frames.
bool make_counting_clip(const std::filesystem::path& out, int frames, int rate, int gop);

// Reads back the frame number of a counting clip from a BGRA pixel.
int counting_frame_number(const std::uint8_t* bgra);

// A PNG of width x height in four quadrants: red top left, green top right,
// blue bottom left, white bottom right, each with this alpha.
bool make_quadrant_png(const std::filesystem::path& out, int width, int height, int alpha);

// An H.264 clip of `seconds` showing a still picture.
bool make_clip_of_picture(const std::filesystem::path& picture, const std::filesystem::path& out, int seconds);

// A copy of a clip with display-rotation metadata `degrees`.
bool make_rotated_copy(const std::filesystem::path& in, const std::filesystem::path& out, int degrees);

// A one-second MP3 tone with artist and title tags.
bool make_tagged_mp3(const std::filesystem::path& out, const std::string& artist, const std::string& title);

// An H.264 test-pattern clip of width x height, `seconds` long at 25 frames a
// second, with an AAC stereo track.
bool make_test_pattern_clip(const std::filesystem::path& out, int width, int height, int seconds);

// The first frame of `in` as ffmpeg shows it (rotation applied), as RGB24.
std::optional<std::string> ffmpeg_first_frame_rgb(const std::filesystem::path& in);

// One value of ffprobe's -show_entries for the first video stream or the
// format, e.g. probe(file, "stream=width") or probe(file, "format=duration").
std::optional<std::string> probe(const std::filesystem::path& file, const std::string& entry,
                                 const std::string& streams = "v:0");

// An ICC profile of Adobe RGB (1998) or of Display P3, made with LittleCMS.
std::string adobe_rgb_profile();
std::string display_p3_profile();

// A JPEG file's bytes with `profile` in an APP2 segment right after its start marker.
std::string with_icc_segment(const std::string& jpeg, const std::string& profile);

// A JPEG file's bytes with an EXIF block holding only `orientation` (1 to 8)
// right after its start marker; big-endian for the even orientations.
std::string with_exif_orientation(const std::string& jpeg, int orientation);

}  // namespace vxtest
