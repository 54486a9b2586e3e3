// Times the catalogue operations that walk the whole store, against catalogues
// of 1,000, 10,000 and 100,000 references (each showing an asset of its own
// with its untransformed snapshot).
//
//   quorvel_db_bench                         all sizes
//   ZQ_BENCH_DB_MAX=10000 quorvel_db_bench   stop at 10,000 references
//
// Each catalogue is filled once, directly through write batches, in a
// temporary folder that is removed at exit.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "quorvel/db/gateway.h"
#include "quorvel/db/service.h"
#include "quorvel/db/store.h"
#include "usage.h"

namespace {

using quorvel::db::models::Asset;
using quorvel::db::models::Reference;
using quorvel::db::models::Snapshot;
using quorvel::db::models::SnapshotId;
using quorvel::db::models::Uuid;
namespace db = quorvel::db;

std::string media_path(std::int64_t i) { return fmt::format("/shows/bench/Media/Assets/clip-{:06}.mov", i); }

class Catalogue {
 public:
  explicit Catalogue(std::int64_t size) {
    folder_ = std::filesystem::temp_directory_path() / fmt::format("quorvel_db_bench_{}_{}", ::getpid(), size);
    std::filesystem::remove_all(folder_);
    store_ = std::move(*db::open_store(folder_));
    rocksdb::WriteBatch batch;
    for (std::int64_t i = 0; i < size; ++i) {
      Asset asset = *Asset::create(media_path(i));
      asset.width = 1920;
      asset.height = 1080;
      asset.fps = 25;
      asset.codec_type = "h264";
      const Snapshot snapshot = *Snapshot::create(SnapshotId{asset.key, Uuid::nil()});
      const Reference reference{Uuid::new_v4(), asset.key, Uuid::nil()};
      (void)db::gateway::batch_put_asset(batch, asset);
      (void)db::gateway::batch_put_snapshot(batch, snapshot);
      (void)db::gateway::batch_put_reference(batch, reference);
      if (i == size / 2) middle_ = asset;
      if (batch.Count() >= 30'000) flush(batch);
    }
    flush(batch);
    (void)store_->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
  }
  ~Catalogue() {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  rocksdb::DB& store() { return *store_; }
  const Asset& middle() const { return middle_; }

 private:
  void flush(rocksdb::WriteBatch& batch) {
    (void)db::gateway::batch_write(*store_, batch);
    batch.Clear();
  }

  std::filesystem::path folder_;
  std::unique_ptr<rocksdb::DB> store_;
  Asset middle_;
};

// Cleared before main returns: the store must close while the storage
// library's own globals still exist.
std::map<std::int64_t, std::unique_ptr<Catalogue>> catalogues;

Catalogue& catalogue(std::int64_t size) {
  auto& slot = catalogues[size];
  if (!slot) {
    // One catalogue at a time keeps memory and disk use bounded.
    catalogues.clear();
    auto& fresh = catalogues[size];
    fresh = std::make_unique<Catalogue>(size);
    return *fresh;
  }
  return *slot;
}

void check(benchmark::State& state, bool ok) {
  if (!ok) state.SkipWithError("operation failed");
}

void BM_AddReference(benchmark::State& state) {
  Catalogue& c = catalogue(state.range(0));
  std::int64_t next = state.range(0);
  for (auto _ : state) {
    auto added = db::service::add_reference(c.store(), db::AddReference{Uuid::new_v4(), media_path(next++)});
    check(state, added.has_value());
  }
}

void BM_SaveGenerationResult(benchmark::State& state) {
  Catalogue& c = catalogue(state.range(0));
  Asset reported = c.middle();
  float fps = 25;
  for (auto _ : state) {
    reported.fps = fps += 1;  // new media information each time, so the asset is written too
    auto saved = db::service::save_generation_result(
        c.store(), db::SaveGenerationResult{reported, std::optional<std::string>("/thumbs/x.jpg"), std::nullopt});
    check(state, saved.has_value());
  }
}

void BM_FindAssetByPath(benchmark::State& state) {
  Catalogue& c = catalogue(state.range(0));
  const db::FindAssetByPath message{c.middle().url};
  for (auto _ : state) {
    auto found = db::service::find_asset_by_path(c.store(), message);
    check(state, found.has_value() && found->has_value());
  }
}

void BM_FetchAll(benchmark::State& state) {
  Catalogue& c = catalogue(state.range(0));
  for (auto _ : state) {
    auto all = db::actor::fetch_all(c.store());
    check(state, all.has_value());
    benchmark::DoNotOptimize(all);
  }
}

std::int64_t max_size() {
  const char* text = std::getenv("ZQ_BENCH_DB_MAX");
  return text != nullptr ? std::atoll(text) : 100'000;
}

void register_all() {
  struct Op {
    const char* name;
    void (*fn)(benchmark::State&);
  };
  const Op ops[] = {{"AddReference", BM_AddReference},
                    {"SaveGenerationResult", BM_SaveGenerationResult},
                    {"FindAssetByPath", BM_FindAssetByPath},
                    {"FetchAll", BM_FetchAll}};
  // Sizes outermost, so that each catalogue is filled once.
  for (const std::int64_t size : {1'000, 10'000, 100'000}) {
    if (size > max_size()) continue;
    for (const Op& op : ops) {
      auto* b = benchmark::RegisterBenchmark(op.name, op.fn)->Arg(size)->Unit(benchmark::kMillisecond);
      // Bounded: the largest catalogue gets a few iterations only.
      if (size >= 100'000) b->Iterations(3);
      else if (size >= 10'000) b->Iterations(20);
    }
  }
}

}  // namespace

constexpr const char* kUsage =
    "Usage: quorvel_db_bench [--help] [Google Benchmark options]\n"
    "\n"
    "Times the catalogue operations that walk the whole store, against catalogues\n"
    "of 1,000, 10,000 and 100,000 references, filled once in a temporary folder.\n"
    "\n"
    "Environment:\n"
    "  ZQ_BENCH_DB_MAX  the largest catalogue, e.g. ZQ_BENCH_DB_MAX=10000\n";

int main(int argc, char** argv) {
  if (zq_bench::answer_help(argc, argv, kUsage)) std::fputs("\nGoogle Benchmark options:\n", stdout);
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  catalogues.clear();
  benchmark::Shutdown();
  return 0;
}
