// Snapshot cost: requests through one running plaxen against a fresh
// ffmpegthumbnailer and a fresh ffmpeg process per snapshot, on five kinds of
// clip made at start (1080p H.264 simple and noisy, 2160p H.264, 2160p HEVC
// 10-bit, 1080p ProRes 422, 1080i H.264, 2160p HEVC 10-bit PQ), and on a
// 24-megapixel JPEG photo with an Adobe RGB profile. Every snapshot is fitted into 1920 x 1080 (the
// 2160p HEVC ones into 320 x 240 too) and written as a JPEG. Positions are taken at a key frame and
// 1.5 s past one, each kind by a plaxen of its own.
//
// Prints, per clip kind and position kind, the median milliseconds of each,
// the ratios of plaxen to each peer, and plaxen's peak resident memory.
// PLAXEN_BENCH_ROUNDS sets the rounds of positions (3 by default).
// With PLAXEN_BENCH_BASELINE naming another plaxen build (and a GLSL folder
// beside it), that one takes each position too, in the same run, so that a
// before/after comparison meets the same machine load (and the counter
// same_jpeg_as_baseline says whether both wrote the same bytes). plaxen is started as
// the service starts it, with its files as descriptors (PLAXEN_BENCH_PATHS:
// by path, as on its own).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "plaxen/generator_process.h"
#include "vxapi/media_fixture.h"
#include "usage.h"

namespace {

namespace fs = std::filesystem;

// Six seconds at 25 frames a second with a key frame every three seconds:
// 0 % and 50 % are key frames, 25 % and 75 % lie 1.5 s past one. Percentages
// because ffmpegthumbnailer takes whole seconds or whole percentages only.
constexpr int kClipSeconds = 6;
constexpr int kKeyPercents[] = {0, 50};
constexpr int kPastPercents[] = {25, 75};
constexpr int kRounds = 3;

struct ClipKind {
  const char* name;
  const char* file;
  std::vector<std::string> encode;  // ffmpeg arguments after the input
  int width;
  int height;
  const char* source = "testsrc2";
  int source_rate = 25;  // frames a second of the source, before encoding
};

const std::vector<ClipKind>& kinds() {
  static const std::vector<ClipKind> all = {
      {"1080p H.264", "h264_1080.mp4",
       {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"}, 1920, 1080},
      {"1080p H.264 noisy 20M", "h264_1080_noisy.mp4",
       {"-vf", "noise=alls=40:allf=t", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "20M", "-maxrate", "20M",
        "-bufsize", "40M", "-pix_fmt", "yuv420p"},
       1920, 1080},
      {"2160p H.264", "h264_2160.mp4",
       {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"}, 3840, 2160},
      {"2160p HEVC 10-bit", "hevc_2160.mp4",
       {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le",
        "-tag:v", "hvc1"},
       3840, 2160},
      {"1080p ProRes 422", "prores_1080.mov", {"-c:v", "prores_ks", "-profile:v", "2"}, 1920, 1080},
      // The pictures that take the longer roads: deinterlacing, and HDR
      // tone mapping with primaries converted.
      {"1080i H.264 interlaced", "h264_1080i.mp4",
       {"-vf", "tinterlace=interleave_top", "-r", "25", "-c:v", "libx264", "-preset", "veryfast", "-x264-params",
        "interlaced=1:tff=1", "-pix_fmt", "yuv420p"},
       1920, 1080, "testsrc2", 50},
      {"2160p HEVC 10-bit PQ", "hevc_2160_pq.mp4",
       {"-vf", "zscale=pin=709:p=2020:tin=709:t=smpte2084:min=709:m=2020_ncl:npl=203,format=yuv420p10le", "-c:v",
        "libx265", "-preset", "ultrafast", "-x265-params",
        "log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:max-cll=1000,400", "-tag:v",
        "hvc1"},
       3840, 2160},
  };
  return all;
}

struct Clips {
  vxtest::TempDir dir;

  fs::path path(const ClipKind& kind) const { return dir / kind.file; }

  // Makes the clip of `kind` the first time it is asked for, so that a
  // filtered run makes only the clips it measures.
  bool make(const ClipKind& kind) {
    if (fs::exists(path(kind))) return true;
    std::vector<std::string> args{"-f", "lavfi", "-i",
                                  fmt::format("{}=s={}x{}:r={}:d={}", kind.source, kind.width, kind.height,
                                              kind.source_rate, kClipSeconds),
                                  "-g", "75", "-keyint_min", "75", "-sc_threshold", "0"};
    args.insert(args.end(), kind.encode.begin(), kind.encode.end());
    args.push_back(path(kind).string());
    if (vxtest::ffmpeg(args)) return true;
    std::fprintf(stderr, "could not make %s\n", kind.file);
    return false;
  }
};

Clips& clips() {
  static Clips made;
  return made;
}

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The plaxen under test: the one built beside this benchmark, or the one that
// PLAXEN_BENCH_PROGRAM names.
std::string plaxen_program() {
  const char* chosen = std::getenv("PLAXEN_BENCH_PROGRAM");
  return chosen != nullptr && *chosen != '\0' ? chosen : ZQ_PLAXEN_PATH;
}

// A second plaxen to compare with, or none.
std::string baseline_program() {
  const char* chosen = std::getenv("PLAXEN_BENCH_BASELINE");
  return chosen != nullptr ? chosen : "";
}

// As the service runs it (files handed over as descriptors on descriptor 3),
// unless PLAXEN_BENCH_PATHS is set. A plaxen that takes no descriptors
// (an older build) writes its JPEG by path as before.
plaxen::testing::StreamSetup descriptors_setup() {
  plaxen::testing::StreamSetup setup;
  setup.descriptors = std::getenv("PLAXEN_BENCH_PATHS") == nullptr;
  return setup;
}

// One running plaxen and the request it is sent, fitted into 1920 x 1080.
struct Generator {
  plaxen::testing::GeneratorProcess process;
  plaxen::proto::Request request;

  Generator(const std::string& program, const fs::path& home, const std::string& input, const std::string& output,
            int width = 1920, int height = 1080)
      : process(program, home, descriptors_setup()) {
    request.input = input;
    request.output = output;
    request.transformation.emplace();
    request.transformation->width = static_cast<std::uint32_t>(width);
    request.transformation->height = static_cast<std::uint32_t>(height);
    request.transformation->alpha_type = 1;
  }

  // Milliseconds for a snapshot at `seconds`; negative when it failed.
  double snapshot(double seconds) {
    request.transformation->position = static_cast<float>(seconds);
    const Clock::time_point start = Clock::now();
    if (!process.send(request) || process.answer().result.index() != 1) return -1.0;
    return milliseconds_since(start);
  }
};

// 1 when the two files hold the same bytes, otherwise 0: the snapshot of
// this build against the baseline's, where nothing should have changed them.
double same_bytes(const fs::path& a, const fs::path& b) {
  auto bytes = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string first = bytes(a);
  return !first.empty() && first == bytes(b) ? 1.0 : 0.0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}


// The processor time a running process has used so far (user and system),
// in seconds: on a busy machine a steadier measure of work than the clock.
double cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  double user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime
    if (i == 14) user = std::stod(field);
    if (i == 15) system = std::stod(field);
  }
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The peak resident set of a running process, in MiB; 0 when unknown.
double peak_rss_mib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

struct Timings {
  std::vector<double> plaxen, baseline, thumbnailer, ffmpeg;
};

// Rounds of positions per clip kind: PLAXEN_BENCH_ROUNDS, or 3.
int rounds() {
  const char* chosen = std::getenv("PLAXEN_BENCH_ROUNDS");
  const int asked = chosen != nullptr ? std::atoi(chosen) : 0;
  return asked > 0 ? asked : kRounds;
}

// One build's two running plaxens: one takes the key frames, the other the
// positions past them, so that each kind of position has a peak of its own.
struct Pair {
  std::unique_ptr<Generator> key, past;

  Pair(const std::string& program, const fs::path& home, const std::string& input, const std::string& name, int width,
       int height)
      : key(std::make_unique<Generator>(program, home, input, (home / (name + "_key.jpg")).string(), width, height)),
        past(std::make_unique<Generator>(program, home, input, (home / (name + "_past.jpg")).string(), width,
                                         height)) {}

  Generator& at(bool at_key) { return at_key ? *key : *past; }

  // A warm-up request each: the process is started and its libraries mapped.
  bool warm() { return key->snapshot(kClipSeconds / 2.0) >= 0 && past->snapshot(kClipSeconds / 4.0) >= 0; }
};

// Each position is taken by the running plaxen, then by a fresh
// ffmpegthumbnailer and a fresh ffmpeg, one right after the other, so that
// all meet the same machine load. Fitted into the benchmark's box.
void Snapshot(benchmark::State& state) {
  const ClipKind& kind = kinds()[static_cast<std::size_t>(state.range(0))];
  const int box_width = static_cast<int>(state.range(1)), box_height = static_cast<int>(state.range(2));
  if (!clips().make(kind)) return state.SkipWithError("could not make the clip with ffmpeg");
  const std::string input = clips().path(kind).string();
  vxtest::TempDir home;
  // Plaxens of their own per clip kind, so that their peak memory is this kind's.
  Pair ours(plaxen_program(), home.path(), input, "plaxen", box_width, box_height);
  std::unique_ptr<Pair> baseline;
  if (!baseline_program().empty()) {
    baseline = std::make_unique<Pair>(baseline_program(), home.path(), input, "baseline", box_width, box_height);
  }
  if (!ours.warm() || (baseline && !baseline->warm())) return state.SkipWithError("plaxen did not answer");
  if (baseline) {
    state.counters["same_jpeg_as_baseline"] = same_bytes(home / "plaxen_key.jpg", home / "baseline_key.jpg") *
                                             same_bytes(home / "plaxen_past.jpg", home / "baseline_past.jpg");
  }
  const std::string thumbnailer_output = (home / "thumbnailer.jpg").string();
  const std::string ffmpeg_output = (home / "ffmpeg.jpg").string();

  Timings at_key, past_key;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      for (const bool key : {true, false}) {
        Timings& timings = key ? at_key : past_key;
        for (int percent : key ? std::vector<int>(std::begin(kKeyPercents), std::end(kKeyPercents))
                               : std::vector<int>(std::begin(kPastPercents), std::end(kPastPercents))) {
          const double seconds = kClipSeconds * percent / 100.0;
          const double mine = ours.at(key).snapshot(seconds);
          if (mine < 0) return state.SkipWithError("plaxen did not answer");
          timings.plaxen.push_back(mine);
          if (baseline) {
            const double theirs = baseline->at(key).snapshot(seconds);
            if (theirs < 0) return state.SkipWithError("the baseline plaxen did not answer");
            timings.baseline.push_back(theirs);
          }

          Clock::time_point start = Clock::now();
          if (!vxtest::run_capture({"ffmpegthumbnailer", "-i", input, "-o", thumbnailer_output, "-s",
                                    std::to_string(box_width), "-t", fmt::format("{}%", percent), "-q", "7"})) {
            return state.SkipWithError("ffmpegthumbnailer failed (is it installed?)");
          }
          timings.thumbnailer.push_back(milliseconds_since(start));

          start = Clock::now();
          if (!vxtest::ffmpeg({"-ss", fmt::format("{}", seconds), "-i", input, "-frames:v", "1", "-vf",
                               fmt::format("scale={}:{}:force_original_aspect_ratio=decrease", box_width, box_height),
                               "-q:v", "5", ffmpeg_output})) {
            return state.SkipWithError("ffmpeg failed");
          }
          timings.ffmpeg.push_back(milliseconds_since(start));
        }
      }
    }
  }
  const std::string box = fmt::format("{}x{}", box_width, box_height);
  for (const bool key : {true, false}) {
    const Timings& t = key ? at_key : past_key;
    const double mine = median(t.plaxen), thumbnailer = median(t.thumbnailer), ffmpeg = median(t.ffmpeg);
    const std::string prefix = key ? "key_" : "past_";
    const pid_t pid = ours.at(key).process.pid();
    state.counters[prefix + "plaxen_ms"] = mine;
    state.counters[prefix + "ratio_thumbnailer"] = mine / thumbnailer;
    state.counters[prefix + "ratio_ffmpeg"] = mine / ffmpeg;
    state.counters[prefix + "plaxen_peak_rss_mib"] = peak_rss_mib(pid);
    std::printf("| %-22s | %-9s | %-14s | plaxen %6.1f ms %5.1f MiB CPU %.2f s | ffmpegthumbnailer %6.1f ms (%.2f) | "
                "ffmpeg %6.1f ms (%.2f) |",
                kind.name, box.c_str(), key ? "at a key frame" : "1.5 s past one", mine, peak_rss_mib(pid),
                cpu_seconds(pid), thumbnailer, mine / thumbnailer, ffmpeg, mine / ffmpeg);
    if (baseline) {
      const double theirs = median(t.baseline);
      const pid_t their_pid = baseline->at(key).process.pid();
      std::printf(" baseline %6.1f ms (%.2f) %5.1f MiB CPU %.2f s | to the baseline %.2f |", theirs,
                  theirs / thumbnailer, peak_rss_mib(their_pid), cpu_seconds(their_pid), mine / theirs);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

// A 24-megapixel photo with an Adobe RGB profile, fitted into 1920 x 1080 by
// the running plaxen (and the baseline build, when there is one).
void ProfiledPhoto(benchmark::State& state) {
  vxtest::TempDir home;
  const fs::path plain = home / "plain.jpg", photo = home / "adobe_rgb.jpg";
  if (!vxtest::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=6000x4000", "-frames:v", "1", "-q:v", "3", plain.string()})) {
    return state.SkipWithError("could not make the photo with ffmpeg");
  }
  {
    std::ifstream in(plain, std::ios::binary);
    const std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(photo, std::ios::binary) << vxtest::with_icc_segment(jpeg, vxtest::adobe_rgb_profile());
  }
  Generator generator(plaxen_program(), home.path(), photo.string(), (home / "plaxen.jpg").string());
  std::unique_ptr<Generator> baseline;
  if (!baseline_program().empty()) {
    baseline = std::make_unique<Generator>(baseline_program(), home.path(), photo.string(),
                                           (home / "baseline.jpg").string());
  }
  Timings timings;
  for (auto _ : state) {
    for (int round = 0; round < kRounds * 2; ++round) {
      const double ours = generator.snapshot(0.0);
      if (ours < 0) return state.SkipWithError("plaxen did not answer");
      timings.plaxen.push_back(ours);
      if (baseline) {
        const double theirs = baseline->snapshot(0.0);
        if (theirs < 0) return state.SkipWithError("the baseline plaxen did not answer");
        timings.baseline.push_back(theirs);
      }
    }
  }
  const double ours = median(timings.plaxen);
  state.counters["plaxen_ms"] = ours;
  std::printf("| %-22s | plaxen %6.1f ms | peak RSS %.0f MiB |", "24 MP JPEG, Adobe RGB", ours,
              peak_rss_mib(generator.process.pid()));
  if (baseline) {
    std::printf(" baseline %6.1f ms (%.2f) | baseline peak RSS %.0f MiB |", median(timings.baseline),
                ours / median(timings.baseline), peak_rss_mib(baseline->process.pid()));
  }
  std::printf("\n");
  std::fflush(stdout);
}

// A program run to its end, its standard streams closed: milliseconds and
// peak resident MiB; negative milliseconds when it failed.
struct Run {
  double ms = -1.0;
  double peak_mib = 0.0;
};

extern "C" char** environ;

Run run_measured(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  Run run;
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
  run.ms = milliseconds_since(start);
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

// Photos as cameras and phones store them, made at start: noise on the
// test pattern gives them a photo's entropy.
struct StillKind {
  const char* name;
  const char* file;
  std::vector<std::string> encode;  // ffmpeg arguments after the input; none: made by ImageMagick from the PNG
  int width, height;
};

const std::vector<StillKind>& still_kinds() {
  static const std::vector<StillKind> all = {
      {"24 MP JPEG", "photo.jpg", {"-q:v", "3"}, 6000, 4000},
      {"12 MP PNG", "photo.png", {"-pix_fmt", "rgb24"}, 4000, 3000},
      {"12 MP WebP", "photo.webp", {"-c:v", "libwebp", "-quality", "85"}, 4000, 3000},
      {"16-bit TIFF", "photo.tiff", {"-pix_fmt", "rgb48le"}, 3000, 2000},
      {"12 MP HEIC", "photo.heic", {}, 4000, 3000},
      {"12 MP AVIF", "photo.avif", {"-c:v", "libaom-av1", "-still-picture", "1", "-cpu-used", "8", "-crf", "30"}, 4000,
       3000},
  };
  return all;
}

constexpr int kStillRounds = 5;

// Each still into a 320 x 240 box and into the default 1920 x 1080 one, by
// the running plaxen (and the baseline build), a fresh vipsthumbnail and a
// fresh ImageMagick (told the size, so that it may read a JPEG smaller), one
// right after the other, alternating.
void Still(benchmark::State& state) {
  const StillKind& kind = still_kinds()[static_cast<std::size_t>(state.range(0))];
  const int box_width = static_cast<int>(state.range(1)), box_height = static_cast<int>(state.range(2));
  const fs::path input = clips().dir / kind.file;
  if (!fs::exists(input)) {
    const fs::path source = clips().dir / fmt::format("source_{}x{}.png", kind.width, kind.height);
    if (!fs::exists(source) &&
        !vxtest::ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=s={}x{},noise=alls=12:allf=u", kind.width, kind.height),
                         "-frames:v", "1", source.string()})) {
      return state.SkipWithError("could not make the picture with ffmpeg");
    }
    const bool made = kind.encode.empty()
                          ? run_measured({"convert-im6.q16", source.string(), "-quality", "85", input.string()}).ms >= 0
                          : [&] {
                              std::vector<std::string> args{"-i", source.string()};
                              args.insert(args.end(), kind.encode.begin(), kind.encode.end());
                              args.push_back(input.string());
                              return vxtest::ffmpeg(args);
                            }();
    if (!made) return state.SkipWithError("could not make the still");
  }
  vxtest::TempDir home;
  Generator generator(plaxen_program(), home.path(), input.string(), (home / "plaxen.jpg").string(), box_width,
                      box_height);
  std::unique_ptr<Generator> baseline;
  if (!baseline_program().empty()) {
    baseline = std::make_unique<Generator>(baseline_program(), home.path(), input.string(),
                                           (home / "baseline.jpg").string(), box_width, box_height);
  }
  if (generator.snapshot(0.0) < 0) return state.SkipWithError("plaxen did not answer");
  const bool baseline_reads_it = baseline && baseline->snapshot(0.0) >= 0;
  if (baseline_reads_it) state.counters["same_jpeg_as_baseline"] = same_bytes(home / "plaxen.jpg", home / "baseline.jpg");
  const std::string size = fmt::format("{}x{}", box_width, box_height);
  const std::string vips_output = (home / "vips.jpg").string(), magick_output = (home / "magick.jpg").string();
  std::vector<double> ours, theirs, vips, magick;
  double vips_peak = 0, magick_peak = 0;
  for (auto _ : state) {
    for (int round = 0; round < kStillRounds; ++round) {
      ours.push_back(generator.snapshot(0.0));
      if (baseline_reads_it) theirs.push_back(baseline->snapshot(0.0));
      const Run by_vips = run_measured({"vipsthumbnail", input.string(), "-s", size, "-o", vips_output + "[Q=75]"});
      const Run by_magick = run_measured({"convert-im6.q16", "-define", "jpeg:size=" + size, input.string(),
                                          "-thumbnail", size, "-quality", "75", magick_output});
      if (ours.back() < 0 || by_vips.ms < 0 || by_magick.ms < 0) {
        return state.SkipWithError("a snapshot failed (are vipsthumbnail and ImageMagick installed?)");
      }
      vips.push_back(by_vips.ms);
      magick.push_back(by_magick.ms);
      vips_peak = std::max(vips_peak, by_vips.peak_mib);
      magick_peak = std::max(magick_peak, by_magick.peak_mib);
    }
  }
  const double fastest = std::min(median(vips), median(magick));
  const double peak = peak_rss_mib(generator.process.pid());
  state.counters["plaxen_ms"] = median(ours);
  state.counters["ratio_fastest_peer"] = median(ours) / fastest;
  std::printf("| %-12s | %-9s | plaxen %6.1f ms %4.0f MiB | vipsthumbnail %6.1f ms %4.0f MiB | ImageMagick %6.1f ms "
              "%4.0f MiB | to the fastest %.2f |",
              kind.name, size.c_str(), median(ours), peak, median(vips), vips_peak, median(magick), magick_peak,
              median(ours) / fastest);
  if (baseline_reads_it) {
    std::printf(" baseline %6.1f ms %4.0f MiB (%.2f) |", median(theirs), peak_rss_mib(baseline->process.pid()),
                median(ours) / median(theirs));
  } else if (baseline) {
    std::printf(" baseline cannot read it |");
  }
  std::printf("\n");
  std::fflush(stdout);
}

BENCHMARK(Still)
    ->ArgNames({"still", "width", "height"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(still_kinds().size()) - 1, 1), {320}, {240}})
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(still_kinds().size()) - 1, 1), {1920}, {1080}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(ProfiledPhoto)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kHevcClip = 3;

BENCHMARK(Snapshot)
    ->ArgNames({"clip", "width", "height"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(kinds().size()) - 1, 1), {1920}, {1080}})
    ->Args({kHevcClip, 320, 240})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

constexpr const char* kUsage =
    "Usage: plaxen_bench [--help] [Google Benchmark options]\n"
    "\n"
    "Snapshot cost: requests through one running plaxen against a fresh\n"
    "ffmpegthumbnailer and a fresh ffmpeg process per snapshot, on five kinds of\n"
    "clip made at start (1080p H.264 simple and noisy, 2160p H.264, 2160p HEVC\n"
    "10-bit, 1080p ProRes 422), fitted into 1920x1080 (and 2160p HEVC into\n"
    "320x240 too). Prints the median milliseconds of each, the ratios of plaxen\n"
    "to each peer, and plaxen's peak resident memory, at key frames and past them\n"
    "(each kind of position taken by a plaxen of its own).\n"
    "Stills (24 MP JPEG, 12 MP PNG, WebP, HEIC and AVIF, 16-bit TIFF) into\n"
    "320x240 and 1920x1080 against a fresh vipsthumbnail and ImageMagick\n"
    "(benchmark Still; the apt packages libvips-tools and imagemagick).\n"
    "\n"
    "Environment:\n"
    "  PLAXEN_BENCH_BASELINE  another plaxen build (a GLSL folder beside it) that\n"
    "                         takes each position too, in the same run\n"
    "  PLAXEN_BENCH_ROUNDS    rounds of positions per clip kind (default 3)\n";

ZQ_BENCHMARK_MAIN(kUsage)
