/*
 * Builds media for tests by running the ffmpeg and ffprobe commands as child processes, and builds
 * JPEG bytes with colour-profile or orientation segments spliced in. run_capture is the only way a
 * child is started: it spawns without a shell, reads standard output through a pipe and reports
 * any failure as an empty optional. ffmpeg, probe and the make_ helpers all go through it. The
 * LittleCMS helpers build RGB profiles in memory, and the JPEG helpers insert their segment after
 * the first two bytes.
 */
#include "vxapi/media_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <lcms2.h>

extern char** environ;

namespace vxtest {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp rewrites the trailing XXXXXX in place, which is why
  // pattern itself becomes the path.
  std::string pattern = fmt::format("{}/zq-media-XXXXXX", base != nullptr && *base != '\0' ? base : "/tmp");
  // Aborts rather than throwing, so no test ever runs without its folder.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

std::optional<std::string> run_capture(const std::vector<std::string>& argv) {
  int out[2];
  // O_CLOEXEC keeps the pipe ends out of the child. The only exception is the copy that adddup2
  // makes onto standard output, since dup2 does not carry the flag over.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers borrow argv's strings, which stay alive until the spawn returns.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Output is read before waiting. If the parent waited first, a child that filled the pipe would
  // block and never exit.
  std::string output = spawned == 0 ? read_all(out[0]) : std::string();
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal or a nonzero exit status also gives nothing, the same as a program that could not
  // start.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

bool ffmpeg_available() {
  // The static is initialised on the first call only, so both programs are checked once per
  // process.
  static const bool available = run_capture({"ffmpeg", "-version"}).has_value() &&
                                run_capture({"ffprobe", "-version"}).has_value();
  return available;
}

bool ffmpeg(const std::vector<std::string>& args) {
  // The quiet flags and -y, which overwrites existing output, come before the caller's arguments.
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_capture(argv).has_value();
}

bool make_counting_clip(const fs::path& out, int frames, int rate, int gop) {
  return ffmpeg({"-f", "lavfi", "-i",
                 fmt::format("nullsrc=s=64x48:r={},format=gray,geq=lum='16+N*8'", rate), "-frames:v",
                 std::to_string(frames), "-c:v", "libx264", "-g", std::to_string(gop), "-bf", "2", "-crf", "1",
                 "-pix_fmt", "yuv420p", out.string()});
}

// The +100.5 and -100 round to the nearest frame while keeping the value positive before
// truncation. Level 93 gives 77/8 + 100.5 = 110.125, so frame 10; level 91 gives 109.875, so frame
// 9.
int counting_frame_number(const std::uint8_t* bgra) {
  // The grey source level 16 + 8N survives the trip through limited-range YUV.
  return static_cast<int>((bgra[0] - 16) / 8.0 + 100.5) - 100;
}

bool make_quadrant_png(const fs::path& out, int width, int height, int alpha) {
  const std::string top = fmt::format("lt(Y,{})", height / 2);
  const std::string left = fmt::format("lt(X,{})", width / 2);
  // t means the top half and l the left half. With them the red, green and blue expressions give
  // red, green, blue and white for the top-left, top-right, bottom-left and bottom-right
  // quadrants.
  const std::string filter = fmt::format(
      "nullsrc=s={}x{},format=rgba,geq=r='if({t},if({l},255,0),if({l},0,255))':"
      "g='if({t},if({l},0,255),if({l},0,255))':b='if({t},0,255)':a={a}",
      width, height, fmt::arg("t", top), fmt::arg("l", left), fmt::arg("a", alpha));
  return ffmpeg({"-f", "lavfi", "-i", filter, "-frames:v", "1", out.string()});
}

bool make_clip_of_picture(const fs::path& picture, const fs::path& out, int seconds) {
  return ffmpeg({"-loop", "1", "-i", picture.string(), "-t", std::to_string(seconds), "-r", "25", "-c:v",
                 "libx264", "-crf", "1", "-pix_fmt", "yuv420p", out.string()});
}

bool make_rotated_copy(const fs::path& in, const fs::path& out, int degrees) {
  // Stream copy changes only the container metadata; the coded pictures are those of in.
  return ffmpeg({"-i", in.string(), "-c", "copy", "-metadata:s:v:0", fmt::format("rotate={}", degrees),
                 out.string()});
}

bool make_tagged_mp3(const fs::path& out, const std::string& artist, const std::string& title) {
  return ffmpeg({"-f", "lavfi", "-i", "sine=d=1", "-ac", "2", "-metadata", "artist=" + artist, "-metadata",
                 "title=" + title, "-c:a", "libmp3lame", out.string()});
}

bool make_test_pattern_clip(const fs::path& out, int width, int height, int seconds) {
  return ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=s={}x{}:r=25:d={}", width, height, seconds), "-f",
                 "lavfi", "-i", fmt::format("sine=d={}", seconds), "-ac", "2", "-c:v", "libx264", "-preset",
                 "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", out.string()});
}

std::optional<std::string> ffmpeg_first_frame_rgb(const fs::path& in) {
  return run_capture({"ffmpeg", "-nostdin", "-v", "error", "-i", in.string(), "-frames:v", "1", "-f", "rawvideo",
                      "-pix_fmt", "rgb24", "-"});
}

std::optional<std::string> probe(const fs::path& file, const std::string& entry, const std::string& streams) {
  auto out = run_capture({"ffprobe", "-v", "error", "-select_streams", streams, "-show_entries", entry, "-of",
                          "default=noprint_wrappers=1:nokey=1", file.string()});
  if (!out) return std::nullopt;
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  if (const auto newline = out->find('\n'); newline != std::string::npos) out->resize(newline);
  return out;
}

namespace {

// An RGB profile of D65 white with these primaries and tone curve (taken).
std::string make_profile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve) {
  // The white point's chromaticity is D65, with luminance 1.
  cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  // Freed once the profile has been made, since the caller hands the curve over.
  cmsFreeToneCurve(curve);
  std::string out;
  cmsUInt32Number size = 0;
  // A first call with a null buffer only asks for the size; a second call fills a string of that
  // size. An empty result means failure.
  if (profile != nullptr && cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
    out.resize(size);
    cmsSaveProfileToMem(profile, out.data(), &size);
  }
  if (profile != nullptr) cmsCloseProfile(profile);
  return out;
}

}  // namespace

std::string adobe_rgb_profile() {
  return make_profile({{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}},
                      cmsBuildGamma(nullptr, 563.0 / 256.0));
}

std::string display_p3_profile() {
  // The five values are the parameters of curve type 4 of cmsBuildParametricToneCurve.
  const cmsFloat64Number srgb_curve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return make_profile({{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}},
                      cmsBuildParametricToneCurve(nullptr, 4, srgb_curve));
}

std::string with_icc_segment(const std::string& jpeg, const std::string& profile) {
  const std::string body = std::string("ICC_PROFILE\0\x01\x01", 14) + profile;
  // The length counts its own two bytes and the body, but not the FF E2 marker. A 3000-byte body
  // gives 3002, written as bytes 0x0B then 0xBA.
  const std::size_t length = body.size() + 2;  // JPEG's own numbers are big-endian
  // The first two bytes are kept in front, so the segment follows the start marker.
  return jpeg.substr(0, 2) + "\xFF\xE2" + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + body +
         jpeg.substr(2);
}

namespace {

// An APP1 segment holding an EXIF block whose only tag is the orientation.
std::string exif_segment(int orientation, bool big_endian) {
  std::string tiff = big_endian ? std::string("MM\0*\0\0\0\x08", 8) : std::string("II*\0\x08\0\0\0", 8);
  const auto u16 = [&](int v) {
    return big_endian ? std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}
                      : std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  };
  // Writes the high half first in big-endian order and the low half first otherwise. For values
  // below 65536 the zero half is therefore the first half in big-endian order and the second in
  // little-endian.
  const auto u32 = [&](int v) { return big_endian ? u16(0) + u16(v) : u16(v) + u16(0); };
  tiff += u16(1);                                              // one entry
  // Each entry takes twelve bytes: tag, type, count, then the value padded to four bytes.
  tiff += u16(0x0112) + u16(3) + u32(1) + u16(orientation) + u16(0);  // SHORT, one value
  tiff += u32(0);                                              // no further IFD
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  const std::size_t length = body.size() + 2;  // JPEG's own numbers are big-endian
  return std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + body;
}

}  // namespace

std::string with_exif_orientation(const std::string& jpeg, int orientation) {
  // Even orientations such as 6 get big-endian bytes and odd ones such as 3 little-endian, so the
  // tests cover both byte orders.
  return jpeg.substr(0, 2) + exif_segment(orientation, orientation % 2 == 0) + jpeg.substr(2);
}

}  // namespace vxtest
