// The catalogue's cost as a show grows and ages, each figure a ratio within
// one run:
//
//   Add at N references     mean time of an Add (a reference to a new file) into
//                           catalogues of 100, 10,000 and 100,000 references
//   Add+Remove churn        10,000 pairs of Add and Remove of a fresh reference
//                           to one file (no reference stays), timed per 1,000,
//                           then 1,000 more after the store is opened again
//   Lookups at N            FindAssetByPath and SaveGenerationResult, as above
//
//   quorvel_db_bench [--max N]     catalogues up to N references (default 100,000)
//
// Catalogues larger than one listing can carry (about 4,000 references) can
// come only from older builds; the listing limit is lifted here so that Adds
// into them are timed rather than refused. Each catalogue is filled directly
// through write batches in a temporary folder that is removed at exit.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "quorvel/db/gateway.h"
#include "quorvel/db/service.h"
#include "quorvel/db/store.h"

namespace {

using quorvel::model::Asset;
using quorvel::model::Reference;
using quorvel::model::Snapshot;
using quorvel::model::SnapshotId;
using quorvel::model::Uuid;
namespace db = quorvel::db;
using Clock = std::chrono::steady_clock;

std::string media_path(std::int64_t i) { return fmt::format("/shows/bench/Media/Assets/clip-{:06}.mov", i); }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

db::StoreOptions unlimited() {
  db::StoreOptions options;
  options.thumbnail_url_bytes = 120;
  options.listing_limit = SIZE_MAX;
  return options;
}

class Catalogue {
 public:
  explicit Catalogue(std::int64_t size) {
    folder_ = std::filesystem::temp_directory_path() / fmt::format("quorvel_db_bench_{}_{}", ::getpid(), size);
    std::filesystem::remove_all(folder_);
    open();
    db::Batch batch;
    for (std::int64_t i = 0; i < size; ++i) {
      Asset asset = *Asset::create(media_path(i));
      asset.width = 1920;
      asset.height = 1080;
      asset.fps = 25;
      asset.codec_type = "h264";
      Snapshot snapshot = *Snapshot::create(SnapshotId{asset.key, Uuid::nil()});
      snapshot.state = quorvel::model::SnapshotState::Finished;
      snapshot.url = fmt::format("/home/user/.config/Corvane/Lumaris/Workspaces/bench-1/Thumbnails/{}.jpg",
                                 snapshot.id().to_string());
      const Reference reference{Uuid::new_v4(), asset.key, Uuid::nil()};
      (void)db::gateway::batch_put_asset(batch, asset);
      (void)db::gateway::batch_put_snapshot(batch, snapshot);
      (void)db::gateway::batch_put_reference(batch, reference);
      if (i == size / 2) middle_ = asset;
      if (batch.count() >= 30'000) {
        (void)db::gateway::batch_write(*store_, batch);
        batch = db::Batch();
      }
    }
    (void)db::gateway::batch_write(*store_, batch);
    (void)store_->database().CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
    (void)store_->index();  // built once, as the database thread does before its first request
  }
  ~Catalogue() {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  // Closes the store and opens it again, as a restart of the service does.
  void open() {
    store_.reset();
    store_ = std::move(*db::Store::open(folder_, unlimited()));
  }

  db::Store& store() { return *store_; }
  const Asset& middle() const { return middle_; }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<db::Store> store_;
  Asset middle_;
};

bool failed = false;

template <typename R>
void require(const R& result, std::string_view what) {
  if (result) return;
  fmt::print(stderr, "{} failed: {}\n", what, result.error().to_string());
  failed = true;
}

// Mean milliseconds of `count` Adds, each a reference to a new file.
double add_time(Catalogue& c, std::int64_t first, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    require(db::service::add_reference(c.store(), db::AddReference{Uuid::new_v4(), media_path(first + i)}), "Add");
  }
  return ms_since(start) / count;
}

double find_time(Catalogue& c, int count) {
  const db::FindAssetByPath message{c.middle().url};
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) require(db::service::find_asset_by_path(c.store(), message), "FindAssetByPath");
  return ms_since(start) / count;
}

double save_time(Catalogue& c, int count) {
  Asset reported = c.middle();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    reported.fps = static_cast<float>(26 + i);  // new media information each time: the asset is written too
    require(db::service::save_generation_result(
                c.store(), db::SaveGenerationResult{reported, std::optional<std::string>("/thumbs/x.jpg"), std::nullopt}),
            "SaveGenerationResult");
  }
  return ms_since(start) / count;
}

// Milliseconds for `count` Add+Remove pairs of a fresh reference to one file.
double churn(Catalogue& c, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const Uuid reference = Uuid::new_v4();
    require(db::service::add_reference(c.store(), db::AddReference{reference, "/shows/bench/Media/Assets/churn.mov"}),
            "Add");
    require(db::service::remove_references(c.store(), db::RemoveReferences{{reference}, false}), "Remove");
  }
  return ms_since(start);
}

void usage() {
  fmt::print(
      "Usage: quorvel_db_bench [--max N]\n"
      "Times catalogue requests as a show grows and ages: Adds into catalogues of 100,\n"
      "10,000 and 100,000 references (up to N), lookups at each size, and 10,000 Add+Remove\n"
      "pairs timed per 1,000, before and after the store is opened again. Figures are\n"
      "milliseconds and ratios within this run.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t max = 100'000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    }
    if (arg == "--max" && i + 1 < argc) {
      max = std::atoll(argv[++i]);
    } else {
      usage();
      return 2;
    }
  }

  fmt::print("{:>10} {:>12} {:>14} {:>18}\n", "references", "Add ms", "FindAsset ms", "SaveGeneration ms");
  double add_at_smallest = 0;
  for (const std::int64_t size : {100, 10'000, 100'000}) {
    if (size > max) continue;
    Catalogue c(size);
    const double add = add_time(c, size, 1'000);
    if (add_at_smallest == 0) add_at_smallest = add;
    fmt::print("{:>10} {:>12.4f} {:>14.4f} {:>18.4f}   Add {:.2f}x of {} references\n", size, add,
               find_time(c, 1'000), save_time(c, 1'000), add / add_at_smallest, 100);
  }

  Catalogue c(0);
  std::vector<double> rounds;
  for (int round = 0; round < 10; ++round) rounds.push_back(churn(c, 1'000));
  c.open();
  const double after_restart = churn(c, 1'000);
  fmt::print("\nAdd+Remove, ms per 1,000 pairs:");
  for (const double ms : rounds) fmt::print(" {:.0f}", ms);
  fmt::print("\n  last / first {:.2f}x, after reopening / first {:.2f}x\n", rounds.back() / rounds.front(),
             after_restart / rounds.front());
  return failed ? 1 : 0;
}
