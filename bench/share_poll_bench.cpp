// The polling walk of a show on a share, on a bindfs (FUSE) mount of a
// 10,000-file tree in 100 folders:
// - the first walk (taking stock) and each walk between changes: wall time,
//   the CPU time of this process and of the FUSE process, and what it did
//   (folders stat'ed, folders listed, files stat'ed);
// - a file written behind the mount (as another machine would) at a random
//   moment of an interval: the time until a walk at that interval finds it
//   (the walk's part of the time from a remote change to the host's push;
//   the render and the push add their own).
// Needs bindfs and /dev/fuse; without them it says so and ends with 0.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvel/monitor/polling_walk.h"
#include "quorvel/testing/fuse_share.h"
#include "usage.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "Usage: share_poll_bench [--interval-ms N] [--rounds N]\n"
    "\n"
    "The polling walk of a 10,000-file show (100 folders) on a bindfs mount:\n"
    "wall and CPU time per walk between changes (this process and the FUSE\n"
    "process), and the time until a walk every N ms (default 1000; the service's\n"
    "default is 10000) finds a file written behind the mount, over the rounds\n"
    "(default 5). Needs bindfs and /dev/fuse.\n";

double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// utime + stime of another process, in ms.
double other_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) * 1e3 / ticks;
}

}  // namespace

int main(int argc, char** argv) {
  if (zq_bench::answer_help(argc, argv, kUsage)) return 0;
  int interval_ms = 1000, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--interval-ms") interval_ms = std::max(10, std::atoi(argv[i + 1]));
    if (arg == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  char pattern[] = "/tmp/zq-share-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path base(pattern);
  const fs::path source = base / "nas" / "Assets";
  for (int f = 0; f < 100; ++f) {
    fs::create_directories(source / ("folder" + std::to_string(f)));
    for (int i = 0; i < 100; ++i)
      std::ofstream(source / ("folder" + std::to_string(f)) / ("clip" + std::to_string(i) + ".mov")) << "x";
  }
  {
    auto share = quorvel::testing::FuseShare::mount(base / "nas", base / "share");
    if (!share) {
      std::printf("share_poll_bench: skipped: %s\n", share.error().c_str());
      fs::remove_all(base);
      return 0;
    }
    const pid_t fuse = (*share)->pid();
    quorvel::monitor::PollingWalk walk(base / "share" / "Assets");

    auto measure = [&](const char* what) {
      const double cpu = process_cpu_ms(), fuse_cpu = fuse > 0 ? other_cpu_ms(fuse) : 0;
      const auto start = Clock::now();
      const auto changed = walk.changes();
      const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      const auto cost = walk.last_cost();
      std::printf("%-26s wall %8.2f ms  cpu %7.2f ms  fuse cpu %7.2f ms  folders %zu listed %zu files %zu  changes %zu\n",
                  what, wall, process_cpu_ms() - cpu, fuse > 0 ? other_cpu_ms(fuse) - fuse_cpu : 0.0, cost.folders,
                  cost.listed, cost.files, changed.size());
    };
    measure("first walk (takes stock)");
    for (int i = 0; i < 5; ++i) measure("walk, nothing changed");

    std::mt19937 random(39);
    std::uniform_int_distribution<int> moment(0, interval_ms);
    std::vector<double> found_after;
    for (int round = 0; round < rounds; ++round) {
      // The walks run every interval; the change lands at a random moment.
      auto next_walk = Clock::now() + std::chrono::milliseconds(interval_ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
      const fs::path file = source / ("folder" + std::to_string(round)) / "remote.mov";
      std::ofstream(fs::path(file.string() + ".part")) << "remote";
      fs::rename(file.string() + ".part", file);
      const auto written = Clock::now();
      for (;;) {
        std::this_thread::sleep_until(next_walk);
        next_walk += std::chrono::milliseconds(interval_ms);
        const auto changed = walk.changes();
        if (!changed.empty()) break;
      }
      found_after.push_back(std::chrono::duration<double, std::milli>(Clock::now() - written).count());
      std::printf("remote change found after  %8.1f ms (interval %d ms)\n", found_after.back(), interval_ms);
    }
    double sum = 0;
    for (double v : found_after) sum += v;
    std::printf("mean time to find a remote change: %.1f ms over %zu rounds (interval %d ms)\n",
                sum / static_cast<double>(found_after.size()), found_after.size(), interval_ms);
  }
  fs::remove_all(base);
  return 0;
}
