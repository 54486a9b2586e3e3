// The folder monitor and the catch-up with the files on disk:
// - the event path: holding and releasing events in the debouncer, and
//   reducing a batch to its distinct paths;
// - the time from an everyday edit to its notification, against the quiet
//   time (it should be the quiet time and a tick at most);
// - a catch-up of 10,000 unchanged assets, with its two halves (the read of
//   the catalogue, which touches nothing, and the stat of each file), against
//   the read that touches every asset (FetchAssets) as the peer;
// - the periodic check's check of the watches over a tree of 10,000 files in
//   100 folders, against setting those watches.
// The files and the store live in a temporary folder removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvel/db/file_stamps.h"
#include "quorvel/db/gateway.h"
#include "quorvel/db/service.h"
#include "quorvel/db/store.h"
#include "quorvel/monitor/changed_paths.h"
#include "quorvel/monitor/debouncer.h"
#include "quorvel/monitor/inotify_watcher.h"
#include "quorvel/monitor/monitor_actor.h"
#include "quorvel/workspace/catch_up.h"
#include "usage.h"

namespace {

namespace fs = std::filesystem;
namespace db = quorvel::db;
namespace model = quorvel::model;

using quorvel::monitor::Debouncer;
using quorvel::monitor::EventKind;
using quorvel::monitor::ModifyKind;
using quorvel::monitor::WatchEvent;

std::vector<WatchEvent> make_events(std::size_t count, std::size_t distinct) {
  std::vector<WatchEvent> events;
  events.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    events.push_back({EventKind::Modify,
                      ModifyKind::Data,
                      {"/show/Media/Assets/clips/file_" + std::to_string(i % distinct) + ".mov"}});
  return events;
}

// A burst of `range(0)` events over `range(1)` files, then one release.
void BM_DebounceBurst(benchmark::State& state) {
  auto events = make_events(static_cast<std::size_t>(state.range(0)),
                            static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    Debouncer::TimePoint now{};
    Debouncer debouncer(Debouncer::kQuietTime, [&] { return now; });
    for (const auto& event : events) debouncer.add(event);
    now += Debouncer::kQuietTime;
    benchmark::DoNotOptimize(debouncer.take());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DebounceBurst)->Args({10000, 1})->Args({10000, 1000})->Args({100000, 10000});

void BM_SummarizeBatch(benchmark::State& state) {
  auto events = make_events(static_cast<std::size_t>(state.range(0)),
                            static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quorvel::monitor::summarized_paths(events));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SummarizeBatch)->Arg(1000)->Arg(10000);

// ---- edit to notification ----

// Writes to a watched file and waits until the batch that names it is handed
// out; the time taken, per quiet time.
void BM_EditToNotification(benchmark::State& state) {
  const std::chrono::milliseconds quiet(state.range(0));
  const fs::path folder = fs::temp_directory_path() / fmt::format("quorvel_monitor_bench_{}", ::getpid());
  fs::create_directories(folder / "Assets");
  std::mutex mutex;
  std::condition_variable seen;
  int batches = 0;
  auto watcher = quorvel::monitor::MonitoredFolder::open(
      folder / "Assets",
      [&](quorvel::monitor::WatchBatch batch) {
        if (!batch) return;
        std::lock_guard lock(mutex);
        ++batches;
        seen.notify_all();
      },
      quiet);
  if (!watcher) {
    state.SkipWithError("cannot watch");
    return;
  }
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    const int before = batches;
    const auto start = std::chrono::steady_clock::now();
    std::ofstream(folder / "Assets" / "clip.mov", std::ios::app) << "frame";
    seen.wait(lock, [&] { return batches > before; });
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
  }
  watcher = std::unexpected(quorvel::monitor::MonitorError{});
  fs::remove_all(folder);
}
BENCHMARK(BM_EditToNotification)->Arg(200)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditToNotification)->Arg(2000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- catch-up at 10,000 assets ----

// 10,000 small media files in 100 folders, and a catalogue in which each is an
// asset with one finished snapshot, its reference, and the stamps it was
// rendered from.
class Show {
 public:
  static constexpr int kFiles = 10'000;
  static constexpr int kFolders = 100;

  Show() {
    root_ = fs::temp_directory_path() / fmt::format("quorvel_catch_up_bench_{}", ::getpid());
    fs::remove_all(root_);
    store_ = std::move(*db::Store::open(root_ / "Database"));
    db::Batch batch;
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = assets() / fmt::format("day{:03}", i % kFolders) / fmt::format("clip-{:05}.mov", i);
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "video " << i;
      model::Asset asset = *model::Asset::create(file);
      asset.width = 1920;
      asset.height = 1080;
      model::Snapshot snapshot = *model::Snapshot::create({asset.key, model::Uuid::nil()});
      snapshot.state = model::SnapshotState::Finished;
      (void)db::gateway::batch_put_asset(batch, asset);
      (void)db::gateway::batch_put_snapshot(batch, snapshot);
      (void)db::gateway::batch_put_reference(batch, {model::Uuid::new_v4(), asset.key, model::Uuid::nil()});
      db::batch_put_file_stamps(batch, snapshot.id(), db::FileStamps::of_file(file));
    }
    (void)db::gateway::batch_write(*store_, batch);
    (void)store_->database().CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
  }
  ~Show() {
    store_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  db::Store& store() { return *store_; }
  fs::path assets() const { return root_ / "Assets"; }

 private:
  fs::path root_;
  std::unique_ptr<db::Store> store_;
};

std::unique_ptr<Show> show;  // cleared before main returns
Show& the_show() {
  if (!show) show = std::make_unique<Show>();
  return *show;
}

std::vector<db::AssetFile> read_stamps(benchmark::State& state) {
  auto assets = db::service::fetch_file_stamps(the_show().store(), std::nullopt);
  if (!assets || assets->size() != Show::kFiles) state.SkipWithError("read failed");
  return assets ? std::move(*assets) : std::vector<db::AssetFile>{};
}

// The whole check of a catch-up: the catalogue read and the stat of each file.
void BM_CatchUpUnchanged(benchmark::State& state) {
  for (auto _ : state) {
    auto found = quorvel::workspace::compare_with_disk(read_stamps(state), quorvel::monitor::Debouncer::kQuietTime,
                                                       std::chrono::system_clock::now());
    if (!found.changed.empty() || found.checked != Show::kFiles) state.SkipWithError("not unchanged");
  }
}

void BM_CatchUpRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_stamps(state));
}

void BM_CatchUpStat(benchmark::State& state) {
  const auto assets = read_stamps(state);
  for (auto _ : state)
    benchmark::DoNotOptimize(quorvel::workspace::compare_with_disk(assets, quorvel::monitor::Debouncer::kQuietTime,
                                                                   std::chrono::system_clock::now()));
}

// The peer: the read of every asset that the catalogue requests use, which
// touches (writes back) each one.
void BM_FetchAssetsPeer(benchmark::State& state) {
  for (auto _ : state) {
    auto assets = db::service::fetch_assets(the_show().store());
    if (!assets || assets->size() != Show::kFiles) state.SkipWithError("read failed");
  }
}

BENCHMARK(BM_CatchUpUnchanged)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CatchUpRead)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CatchUpStat)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FetchAssetsPeer)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- the periodic check of the watches ----

// The watcher of the show's media tree; the time from check() to the event of
// a file written after it (the check runs first on the reader thread).
struct WatchedTree {
  std::mutex mutex;
  std::condition_variable seen;
  int events = 0;
  std::unique_ptr<quorvel::monitor::InotifyWatcher> watcher;

  WatchedTree() {
    watcher = std::move(*quorvel::monitor::InotifyWatcher::create([this](auto) {
      std::lock_guard lock(mutex);
      ++events;
      seen.notify_all();
    }));
  }
  // Writes the sentinel and waits for its events.
  void sync(const fs::path& sentinel) {
    std::unique_lock lock(mutex);
    const int before = events;
    std::ofstream(sentinel, std::ios::app) << "x";
    seen.wait(lock, [&] { return events > before; });
  }
};

void BM_WatchCheck(benchmark::State& state) {
  Show& s = the_show();
  WatchedTree tree;
  (void)tree.watcher->watch(s.assets(), quorvel::monitor::RecursiveMode::Recursive);
  const bool check = state.range(0) != 0;
  for (auto _ : state) {
    if (check) tree.watcher->check();
    tree.sync(s.assets() / "sentinel");
  }
  state.SetLabel(check ? "check, then an event" : "an event alone");
}
BENCHMARK(BM_WatchCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The same with each of the 10,000 files watched on its own (media outside the
// show folder), against setting those watches.
void BM_WatchCheckFiles(benchmark::State& state) {
  Show& s = the_show();
  WatchedTree tree;
  const bool check = state.range(0) != 0;
  fs::path sentinel;
  for (const auto& entry : fs::recursive_directory_iterator(s.assets())) {
    if (!entry.is_regular_file()) continue;
    (void)tree.watcher->watch(entry.path(), quorvel::monitor::RecursiveMode::NonRecursive);
    sentinel = entry.path();
  }
  for (auto _ : state) {
    if (check) tree.watcher->check();
    tree.sync(sentinel);
  }
  state.SetLabel(check ? "check, then an event" : "an event alone");
}
BENCHMARK(BM_WatchCheckFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_WatchFilesPeer(benchmark::State& state) {
  Show& s = the_show();
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(s.assets()))
    if (entry.is_regular_file()) files.push_back(entry.path());
  for (auto _ : state) {
    WatchedTree tree;
    for (const fs::path& file : files)
      (void)tree.watcher->watch(file, quorvel::monitor::RecursiveMode::NonRecursive);
  }
}
BENCHMARK(BM_WatchFilesPeer)->Unit(benchmark::kMillisecond)->Iterations(3);

// The peer: setting the watches of the tree.
void BM_WatchTreePeer(benchmark::State& state) {
  Show& s = the_show();
  for (auto _ : state) {
    WatchedTree tree;
    (void)tree.watcher->watch(s.assets(), quorvel::monitor::RecursiveMode::Recursive);
  }
}
BENCHMARK(BM_WatchTreePeer)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

constexpr const char* kUsage =
    "Usage: quorvel_monitor_bench [--help] [Google Benchmark options]\n"
    "\n"
    "The folder monitor and the catch-up with the files on disk: the debouncer and\n"
    "the summary of an event batch; the time from an edit to its notification,\n"
    "against the quiet time; a catch-up of 10,000 unchanged assets (catalogue read\n"
    "and stat), against the read that touches every asset; the check of the\n"
    "watches over 10,000 files, against setting them. Files and store live in a\n"
    "temporary folder removed at exit.\n";

int main(int argc, char** argv) {
  if (zq_bench::answer_help(argc, argv, kUsage)) std::fputs("\nGoogle Benchmark options:\n", stdout);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  show.reset();
  benchmark::Shutdown();
  return 0;
}
