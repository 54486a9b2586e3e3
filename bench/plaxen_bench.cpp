// Snapshot cost: requests through one running plaxen against one ffmpeg
// process per snapshot (`ffmpeg -ss T -i clip -frames:v 1`), for a 1080p and
// a 4K H.264 clip made at start. Each snapshot is fitted into 1920 x 1080 and
// written as a JPEG.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "plaxen/generator_process.h"
#include "vxapi/media_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int kClipSeconds = 6;
// Positions spread over the clip, away from key frames.
constexpr double kPositions[] = {0.4, 3.3, 1.7, 5.1, 2.6, 4.5, 0.9, 3.9};

struct Clips {
  vxtest::TempDir dir;
  fs::path hd = dir / "1080p.mp4";
  fs::path uhd = dir / "2160p.mp4";
  bool ready = vxtest::make_test_pattern_clip(hd, 1920, 1080, kClipSeconds) &&
               vxtest::make_test_pattern_clip(uhd, 3840, 2160, kClipSeconds);
};

Clips& clips() {
  static Clips made;
  return made;
}

const fs::path& clip_for(int which) { return which == 0 ? clips().hd : clips().uhd; }

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each position is taken once by the running plaxen and once by a fresh
// ffmpeg, one right after the other, so that both meet the same machine
// load. Reports the medians in milliseconds per snapshot and their ratio.
void Snapshot(benchmark::State& state) {
  if (!clips().ready) return state.SkipWithError("could not make the clips with ffmpeg");
  const std::string input = clip_for(static_cast<int>(state.range(0))).string();
  vxtest::TempDir home;
  plaxen::testing::GeneratorProcess generator(ZQ_PLAXEN_PATH, home.path());
  plaxen::proto::Request request;
  request.input = input;
  request.output = (home / "plaxen.jpg").string();
  request.transformation.emplace();
  request.transformation->width = 1920;
  request.transformation->height = 1080;
  request.transformation->alpha_type = 1;
  // A warm-up request: the process is started and its libraries mapped.
  if (!generator.send(request) || generator.answer().result.index() != 1) {
    return state.SkipWithError("plaxen did not answer");
  }
  const std::string peer_output = (home / "ffmpeg.jpg").string();

  std::vector<double> ours, peer;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      for (double position : kPositions) {
        request.transformation->position = static_cast<float>(position);
        Clock::time_point start = Clock::now();
        if (!generator.send(request) || generator.answer().result.index() != 1) {
          return state.SkipWithError("plaxen did not answer");
        }
        ours.push_back(milliseconds_since(start));

        start = Clock::now();
        if (!vxtest::ffmpeg({"-ss", std::to_string(position), "-i", input, "-frames:v", "1", "-vf",
                             "scale=1920:1080:force_original_aspect_ratio=decrease", "-q:v", "5", peer_output})) {
          return state.SkipWithError("ffmpeg failed");
        }
        peer.push_back(milliseconds_since(start));
      }
    }
  }
  state.counters["plaxen_ms"] = median(ours);
  state.counters["ffmpeg_ms"] = median(peer);
  state.counters["ratio"] = median(ours) / median(peer);
  std::printf("%s: median per snapshot: plaxen %.1f ms, ffmpeg process %.1f ms (%zu snapshots each)\n",
              state.range(0) == 0 ? "1080p" : "2160p", median(ours), median(peer), ours.size());
}

BENCHMARK(Snapshot)->ArgName("clip")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
