// Snapshot generation on every core, from a host's side: the built quorvel
// (with plaxen beside it) imports a folder of distinct 1080p H.264 clips (Add
// them all, wait until every one is ready: the default snapshot, the first
// frame at 1920x1080), beside
//   - the peer: `ffmpegthumbnailer -s 1920 -t 0` over the same files with
//     `xargs -P<cores>`;
//   - one generator child: this build with ZQ_GENERATOR_CHILDREN=1;
//   - the baseline build (--baseline DIR: another build's quorvel and plaxen)
//     when it is there;
// on all cores and with everything restricted to two (the affinity of this
// process, which the service, its children and xargs inherit). Then a single
// Add -> ready on an idle service (one that has rendered before) and while
// another show imports many files, and the peak total memory (quorvel and its
// children) during the import, of 1080p H.264 and of 2160p HEVC (--hevc)
// against the pool's memory budget. Runs alternate, and the figures are
// medians over the rounds. --warm gives the import a pool at full strength
// (all children started and warm), which separates the pool's ramp-up from
// its steady rate.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "quorvel/generator/pool.h"
#include "quorvel/testing/host_client.h"
#include "quorvel/testing/service_process.h"
#include "vxapi/media_fixture.h"
#include "measure.h"
#include "usage.h"

namespace {

namespace fs = std::filesystem;
namespace q = quorvel::proto;
namespace zd = zq::data;
using quorvel::testing::HostClient;
using quorvel::testing::request;
using quorvel::testing::ServiceProcess;
using Clock = std::chrono::steady_clock;
using zq_bench::percentile;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string uuid_of(int show, int i) { return fmt::format("00000000-0000-4000-8{:03}-{:012}", show, i); }

bool is_ready(const q::MediaReferenceState& s) { return std::holds_alternative<q::SnapshotReady>(s.state); }

// CPU seconds of the children this process has waited for.
double children_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the rest of the scope on the first `cores` cores (0: all of them).
class Affinity {
 public:
  explicit Affinity(unsigned cores) {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    if (cores == 0) return;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (unsigned core = 0; core < cores; ++core) CPU_SET(core, &narrow);
    ::sched_setaffinity(0, sizeof narrow, &narrow);
  }
  ~Affinity() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  static unsigned count() {
    cpu_set_t now;
    ::sched_getaffinity(0, sizeof now, &now);
    return static_cast<unsigned>(CPU_COUNT(&now));
  }

 private:
  cpu_set_t saved_{};
};

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z')
      found.push_back(std::stoi(name));
  }
  return found;
}

// Samples the resident memory of a process and its children until stopped:
// the peak of the sum, and the most children seen at once.
class MemorySampler {
 public:
  explicit MemorySampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            long total = zq_bench::rss_kib(pid);
            const auto children = children_of(pid);
            for (pid_t child : children) total += std::max(0L, zq_bench::rss_kib(child));
            peak_kib_ = std::max(peak_kib_.load(), total);
            most_children_ = std::max(most_children_.load(), children.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~MemorySampler() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peak_kib() const { return peak_kib_; }
  std::size_t most_children() const { return most_children_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_kib_{0};
  std::atomic<std::size_t> most_children_{0};
  std::thread thread_;
};

struct Build {
  std::string name;
  fs::path quorvel;
  fs::path plaxen;
  std::map<std::string, std::string> env;
};

std::unique_ptr<ServiceProcess> started(const Build& build) {
  auto service = std::make_unique<ServiceProcess>(build.quorvel, build.plaxen);
  // ZQ_BENCH_LOG: the service's log filter, its log printed after each import.
  const char* log = std::getenv("ZQ_BENCH_LOG");
  service->set_env("ZQ_LOG", log != nullptr ? log : "warn");
  for (const auto& [name, value] : build.env) service->set_env(name, value);
  if (!service->start()) {
    std::fprintf(stderr, "%s did not start: %s\n", build.name.c_str(), service->stderr_text().c_str());
    return nullptr;
  }
  return service;
}

// Adds every file to `show` (sent one after the other, their answers read as
// they come) and waits until each is ready. A host that only wrote would stop
// the service once its answers and notifications fill the socket: the
// service stops reading it until they are taken.
bool add_all_and_wait(HostClient& host, int show, const std::vector<fs::path>& files) {
  constexpr std::size_t kUnanswered = 64;
  std::size_t answered = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string id = uuid_of(show, static_cast<int>(i));
    if (!host.send(request(id, zd::AddMediaReference{id, files[i].string()}))) return false;
    for (; i + 1 - answered > kUnanswered; ++answered)
      if (!host.response(std::chrono::minutes(5))) return false;
  }
  for (; answered < files.size(); ++answered)
    if (!host.response(std::chrono::minutes(5))) return false;
  std::set<std::string> ready;
  return host
      .notification_where(
          [&](const q::MediaReferenceState& s) {
            if (is_ready(s)) ready.insert(s.uuid);
            return ready.size() == files.size();
          },
          std::chrono::minutes(10))
      .has_value();
}

struct Import {
  double wall = 0;
  double cpu = 0;
  long peak_kib = 0;
  std::size_t most_children = 0;
};

// With `warm`, another show first imports as many files as the pool has
// children, so that the timed import meets a pool at full strength.
std::optional<Import> import_through(const Build& build, const std::vector<fs::path>& files, bool warm = false) {
  const double cpu_before = children_cpu();
  auto service = started(build);
  if (!service) return std::nullopt;
  if (warm) {
    HostClient other = service->connect_and_start(service->make_show("Warm"));
    const std::vector<fs::path> first(files.begin(), files.begin() + std::min<std::size_t>(files.size(), 16));
    if (!add_all_and_wait(other, 3, first)) return std::nullopt;
  }
  const fs::path show = service->make_show("Import");
  HostClient host = service->connect_and_start(show);
  MemorySampler memory(service->pid());
  const auto start = Clock::now();
  const bool done = add_all_and_wait(host, 1, files);
  Import import{seconds_since(start), 0, 0, 0};
  memory.finish();
  if (std::getenv("ZQ_BENCH_LOG") != nullptr) std::fprintf(stderr, "%s\n", service->stderr_text().c_str());
  service->stop(SIGTERM);
  service.reset();
  if (!done) {
    std::fprintf(stderr, "%s: the import did not finish\n", build.name.c_str());
    return std::nullopt;
  }
  import.cpu = children_cpu() - cpu_before;
  import.peak_kib = memory.peak_kib();
  import.most_children = memory.most_children();
  return import;
}

std::optional<Import> import_by_peer(const std::vector<fs::path>& files, const fs::path& work) {
  const fs::path list = work / "peer-files.txt";
  {
    std::ofstream out(list);
    for (const auto& file : files) out << file.string() << '\n';
  }
  const fs::path out = work / "peer-out";
  fs::remove_all(out);
  fs::create_directories(out);
  const std::string command =
      fmt::format("cd '{}' && xargs -a '{}' -P{} -I{{}} sh -c 'ffmpegthumbnailer -s 1920 -t 0 -i \"$1\" -o "
                  "\"$(basename \"$1\").jpg\" >/dev/null 2>&1' _ {{}}",
                  out.string(), list.string(), Affinity::count());
  const double cpu_before = children_cpu();
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "ffmpegthumbnailer failed\n");
    return std::nullopt;
  }
  Import import{seconds_since(start), children_cpu() - cpu_before, 0, 0};
  std::size_t written = 0;
  for (const auto& entry : fs::directory_iterator(out)) written += entry.is_regular_file() ? 1 : 0;
  if (written != files.size()) std::fprintf(stderr, "peer wrote %zu of %zu thumbnails\n", written, files.size());
  return import;
}

// Add -> ready of fresh copies of `clip`, on `show`; the times in ms.
std::vector<double> single_adds(HostClient& host, int show, const fs::path& clip, const fs::path& work, int count,
                                int first) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const fs::path copy = work / fmt::format("single-{}-{}.mp4", show, first + i);
    fs::copy_file(clip, copy, fs::copy_options::overwrite_existing);
    const std::string id = uuid_of(show, first + i);
    const auto start = Clock::now();
    host.send(request(id, zd::AddMediaReference{id, copy.string()}));
    auto ready = host.notification_where(
        [&](const q::MediaReferenceState& s) { return s.uuid == id && is_ready(s); }, std::chrono::minutes(5));
    if (!ready) break;
    times.push_back(seconds_since(start) * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return times;
}

struct Latency {
  double idle_ms = 0;
  double busy_ms = 0;
};

// A single Add -> ready on an idle service, then while another show imports
// `import` files (links to one clip: rendered as distinct files).
std::optional<Latency> latency_under_import(const Build& build, const fs::path& clip, const fs::path& work,
                                            int import) {
  auto service = started(build);
  if (!service) return std::nullopt;
  const fs::path big = service->make_show("Big");
  const fs::path small = service->make_show("Small");
  HostClient host = service->connect_and_start(small);
  Latency latency;
  // A service that has been running: its first child has rendered before.
  (void)single_adds(host, 7, clip, work, 1, 50);
  latency.idle_ms = percentile(single_adds(host, 7, clip, work, 3, 0), 0.5);

  const fs::path folder = work / ("import-" + build.name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::vector<fs::path> files;
  for (int i = 0; i < import; ++i) {
    files.push_back(folder / fmt::format("f{}.mp4", i));
    fs::create_hard_link(clip, files.back());
  }
  std::atomic<bool> imported{false};
  std::thread importer([&] {
    HostClient other = service->connect_and_start(big);
    imported = add_all_and_wait(other, 2, files);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the import is under way
  latency.busy_ms = percentile(single_adds(host, 7, clip, work, 3, 100), 0.5);
  importer.join();
  service->stop(SIGTERM);
  if (!imported) std::fprintf(stderr, "%s: the background import did not finish\n", build.name.c_str());
  return latency;
}

// `count` distinct clips in `folder` (kept between runs): a test pattern in a
// hue of its own each.
std::vector<fs::path> distinct_clips(const fs::path& folder, int count, int width, int height, int seconds,
                                     const std::vector<std::string>& codec, const std::string& tag) {
  fs::create_directories(folder);
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) files.push_back(folder / fmt::format("{}-{}s-{:04}.mp4", tag, seconds, i));
  std::atomic<int> next{0};
  std::vector<std::thread> makers;
  for (unsigned t = 0; t < std::max(1U, std::thread::hardware_concurrency() / 2); ++t) {
    makers.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        if (fs::exists(files[static_cast<std::size_t>(i)])) continue;
        const fs::path part = files[static_cast<std::size_t>(i)].string() + ".part.mp4";
        std::vector<std::string> args{"-f", "lavfi", "-i",
                                      fmt::format("testsrc2=s={}x{}:r=25:d={}", width, height, seconds), "-vf",
                                      fmt::format("hue=h={}", i * 37 % 360), "-threads", "2"};
        args.insert(args.end(), codec.begin(), codec.end());
        args.push_back(part.string());
        if (vxtest::ffmpeg(args)) fs::rename(part, files[static_cast<std::size_t>(i)]);
      }
    });
  }
  for (auto& maker : makers) maker.join();
  std::erase_if(files, [](const fs::path& file) { return !fs::exists(file); });
  return files;
}

void print_import(const std::string& label, const std::vector<Import>& runs, double reference_wall) {
  std::vector<double> walls;
  std::vector<double> cpus;
  long peak = 0;
  std::size_t children = 0;
  for (const auto& run : runs) {
    walls.push_back(run.wall);
    cpus.push_back(run.cpu);
    peak = std::max(peak, run.peak_kib);
    children = std::max(children, run.most_children);
  }
  const double wall = percentile(walls, 0.5);
  std::printf("  %-34s %7.2f s wall %7.1f s CPU", label.c_str(), wall, percentile(cpus, 0.5));
  if (reference_wall > 0) std::printf("  %5.2fx", wall / reference_wall);
  if (peak > 0) std::printf("  peak %6.0f MiB, %zu children", static_cast<double>(peak) / 1024, children);
  std::printf("\n");
}

}  // namespace

constexpr const char* kUsage =
    "Usage: quorvel_pool_bench [--clips N] [--seconds S] [--import N] [--rounds R]\n"
    "                          [--baseline DIR] [--clip-dir DIR] [--hevc N] [--latency-only]\n"
    "                          [--import-only] [--pool-only] [--no-peer] [--warm]\n"
    "                          [--cores N...]\n"
    "\n"
    "Snapshot generation on every core: the built quorvel imports N distinct 1080p\n"
    "H.264 clips of S seconds (Add all, wait until all are ready) beside\n"
    "`ffmpegthumbnailer -s 1920 -t 0` with xargs -P<cores> over the same files, and\n"
    "beside one generator child (this build with ZQ_GENERATOR_CHILDREN=1, and the\n"
    "baseline build's quorvel and plaxen when DIR holds them), on all cores and on\n"
    "two; then a single Add -> ready on an idle service and while another show\n"
    "imports --import files; peak memory of quorvel and its children. The full\n"
    "case: --clips 200 --seconds 10 --import 2000. --hevc N also imports N 2160p\n"
    "10-bit HEVC clips (memory of the pool). --cores lists the core counts of the\n"
    "import (0: all; default 0 2); --import-only skips the single Adds;\n"
    "--pool-only imports through this build's pool alone (profiling), --no-peer\n"
    "leaves ffmpegthumbnailer out; --warm\n"
    "has another show import 16 of the clips first (a pool at full strength).\n"
    "Ratios are wall(quorvel)/wall(other).\n";

int main(int argc, char** argv) {
  if (zq_bench::answer_help(argc, argv, kUsage)) return 0;
  int clips = 48;
  int seconds = 2;
  int import = 300;
  int rounds = 2;
  int hevc = 0;
  std::string baseline;  // none unless given
  std::string clip_dir = (fs::temp_directory_path() / "zq-pool-bench-clips").string();
  CLI::App app("quorvel_pool_bench");
  app.add_option("--clips", clips);
  app.add_option("--seconds", seconds);
  app.add_option("--import", import);
  app.add_option("--rounds", rounds);
  app.add_option("--baseline", baseline);
  app.add_option("--clip-dir", clip_dir);
  app.add_option("--hevc", hevc);
  bool latency_only = false;
  app.add_flag("--latency-only", latency_only);
  bool import_only = false;
  app.add_flag("--import-only", import_only);
  bool pool_only = false;
  app.add_flag("--pool-only", pool_only);
  bool warm = false;
  app.add_flag("--warm", warm);
  bool no_peer = false;
  app.add_flag("--no-peer", no_peer);
  std::vector<unsigned> core_counts{0, 2};
  app.add_option("--cores", core_counts);
  CLI11_PARSE(app, argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const fs::path work = fs::temp_directory_path() / fmt::format("zq-pool-bench-{}", ::getpid());
  fs::create_directories(work);
  std::printf("Making %d distinct %d s 1080p H.264 clips in %s ...\n", clips, seconds, clip_dir.c_str());
  const std::vector<fs::path> files = distinct_clips(
      clip_dir, clips, 1920, 1080, seconds, {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"}, "h264");
  if (files.size() != static_cast<std::size_t>(clips)) {
    std::fprintf(stderr, "only %zu clips could be made\n", files.size());
    return 1;
  }

  const Build pool{"pool", ZQ_QUORVEL_PATH, ZQ_PLAXEN_PATH, {}};
  const Build one{"one child", ZQ_QUORVEL_PATH, ZQ_PLAXEN_PATH, {{"ZQ_GENERATOR_CHILDREN", "1"}}};
  std::vector<Build> others{one};
  const fs::path base_quorvel = fs::path(baseline) / "src/quorvel/quorvel";
  const fs::path base_plaxen = fs::path(baseline) / "src/plaxen/plaxen";
  const bool have_baseline = !baseline.empty() && fs::exists(base_quorvel) && fs::exists(base_plaxen);
  if (have_baseline) others.push_back(Build{"baseline", base_quorvel, base_plaxen, {}});

  for (unsigned cores : core_counts) {
    if (latency_only) break;
    const Affinity affinity(cores);
    std::printf("\nBulk import of %d clips, %u cores (%d rounds, alternating):\n", clips, Affinity::count(), rounds);
    std::vector<Import> ours;
    std::vector<Import> peer;
    std::map<std::string, std::vector<Import>> theirs;
    for (int round = 0; round < rounds; ++round) {
      if (auto run = import_through(pool, files, warm)) ours.push_back(*run);
      if (pool_only) continue;
      if (!no_peer)
        if (auto run = import_by_peer(files, work)) peer.push_back(*run);
      for (const Build& other : others)
        if (auto run = import_through(other, files, warm)) theirs[other.name].push_back(*run);
    }
    print_import("quorvel, pool", ours, 0);
    const double our_wall = ours.empty() ? 0 : [&] {
      std::vector<double> walls;
      for (const auto& run : ours) walls.push_back(run.wall);
      return percentile(walls, 0.5);
    }();
    auto ratio_line = [&](const std::string& label, const std::vector<Import>& runs) {
      std::vector<double> walls;
      for (const auto& run : runs) walls.push_back(run.wall);
      print_import(label, runs, 0);
      if (!walls.empty() && our_wall > 0)
        std::printf("  %-34s %7.2fx\n", ("  pool / " + label).c_str(), our_wall / percentile(walls, 0.5));
    };
    if (!no_peer) ratio_line(fmt::format("ffmpegthumbnailer, xargs -P{}", Affinity::count()), peer);
    for (const Build& other : others) ratio_line("quorvel, " + other.name, theirs[other.name]);
  }

  if (!import_only) {
    std::printf("\nSingle Add -> ready (1080p), idle and while another show imports %d files:\n", import);
    std::vector<Build> latency_builds{pool};
    if (have_baseline) latency_builds.push_back(others.back());
    for (const Build& build : latency_builds) {
      if (auto latency = latency_under_import(build, files.front(), work, import))
        std::printf("  %-34s idle %7.1f ms   during import %7.1f ms   %5.2fx\n", build.name.c_str(),
                    latency->idle_ms, latency->busy_ms, latency->busy_ms / std::max(latency->idle_ms, 0.001));
    }
  }

  if (hevc > 0) {
    std::printf("\nMaking %d 2160p 10-bit HEVC clips ...\n", hevc);
    const auto uhd = distinct_clips(clip_dir, hevc, 3840, 2160, 1,
                                    {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le"}, "hevc");
    std::vector<Import> runs;
    if (auto run = import_through(pool, uhd)) runs.push_back(*run);
    print_import(fmt::format("quorvel, pool, {} 2160p HEVC", uhd.size()), runs, 0);
    if (!runs.empty()) {
      const double peak_mib = static_cast<double>(runs.front().peak_kib) / 1024;
      const std::size_t children = std::max<std::size_t>(runs.front().most_children, 1);
      const double budget_mib =
          static_cast<double>(children) * static_cast<double>(quorvel::generator::kChildMemory) / (1024 * 1024);
      std::printf("  budget %zu children x %.0f MiB = %.0f MiB; peak %.0f MiB (%.2fx the budget)\n", children,
                  static_cast<double>(quorvel::generator::kChildMemory) / (1024 * 1024), budget_mib, peak_mib,
                  peak_mib / budget_mib);
    }
  }
  fs::remove_all(work);
  return 0;
}
