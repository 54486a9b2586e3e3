/*
 * Tests that the in-memory catalogue index a Store keeps never drifts from the database under it,
 * and that answers served from it match answers got by walking the store. The main check,
 * expect_index_agrees, builds a fresh index from the database with CatalogueIndex::build and
 * compares it with the kept one after each write, after a reopen, after a killed writer and after
 * a disk fills up. Other tests compare a whole series of requests against a store opened with the
 * index off, and check that the listing size limit refuses an Add before anything is stored and
 * refuses a listing before anything is read. The full-disk tests run on a 4 MiB tmpfs of their own
 * and skip where mounting is not permitted.
 */
#include "quorvel/db/catalogue_index.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "quorvel/db/service.h"
#include "quorvel/db/test_catalogue.h"
#include "zqlog/capture.h"

namespace quorvel::db {
namespace {

using model::Asset;
using model::Reference;
using model::Snapshot;
using model::SnapshotId;
using model::SnapshotState;
using model::Uuid;

// Only for literals known to parse, since the parsed optional is dereferenced without a check.
Uuid id(std::string_view text) { return *Uuid::parse(text); }

// The index the store keeps equals one built afresh from what it holds.
void expect_index_agrees(Store& store) {
  // ASSERT in a void helper returns from this helper only; the calling test goes on and reports
  // the failure.
  CatalogueIndex* kept = store.index();
  ASSERT_NE(kept, nullptr);
  // The fresh index gets the thumbnail_url_bytes the store was opened with, because the projected
  // weights it computes depend on that figure, and the two indexes could not match otherwise.
  const std::optional<CatalogueIndex> fresh = CatalogueIndex::build(store.database(), store.options().thumbnail_url_bytes);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(*kept == *fresh);
}

// ---- a store written before the index existed ----

// Records as the service has always stored them: assets with and without
// metadata, two of them at one path spelled two ways, a finished, a failed, a
// scheduled and a file-less snapshot, a transformation, references that share
// a snapshot, and one whose asset and snapshot are gone.
const std::vector<std::pair<std::string, std::string>> kOldStore = {
    {"quorvel::db::models::asset::Asset:10000000-0000-4000-8000-000000000001",
     R"({"key":"10000000-0000-4000-8000-000000000001","url":"/show/Media/Assets/a.mov","width":1920,"height":1080,)"
     R"("fps":25.0,"duration":4.0,"num_audio_channel":2,"codec_type":"h264","artist":null,"title":"A",)"
     R"("rotation":0,"media_type":"Video","supports_hw_decode":true,"has_alpha":false,"date_triggered":null,)"
     R"("date_created":100,"date_modified":100,"date_last_accessed":100})"},
    {"quorvel::db::models::asset::Asset:10000000-0000-4000-8000-000000000002",
     R"({"key":"10000000-0000-4000-8000-000000000002","url":"/show/Media/Assets/b.png","width":null,"height":null,)"
     R"("fps":null,"duration":null,"num_audio_channel":null,"codec_type":null,"artist":null,"title":null,)"
     R"("rotation":null,"media_type":null,"supports_hw_decode":null,"has_alpha":null,"date_triggered":7,)"
     R"("date_created":100,"date_modified":100,"date_last_accessed":100})"},
    {"quorvel::db::models::asset::Asset:10000000-0000-4000-8000-000000000003",
     R"({"key":"10000000-0000-4000-8000-000000000003","url":"/show//Media/Assets/a.mov/","width":null,)"
     R"("height":null,"fps":null,"duration":null,"num_audio_channel":null,"codec_type":null,"artist":null,)"
     R"("title":null,"rotation":null,"media_type":null,"supports_hw_decode":null,"has_alpha":null,)"
     R"("date_triggered":null,"date_created":100,"date_modified":100,"date_last_accessed":100})"},
    {"quorvel::db::models::reference::Reference:20000000-0000-4000-8000-000000000001",
     R"({"key":"20000000-0000-4000-8000-000000000001","asset_uuid":"10000000-0000-4000-8000-000000000001",)"
     R"("transformation_uuid":"00000000-0000-0000-0000-000000000000"})"},
    {"quorvel::db::models::reference::Reference:20000000-0000-4000-8000-000000000002",
     R"({"key":"20000000-0000-4000-8000-000000000002","asset_uuid":"10000000-0000-4000-8000-000000000001",)"
     R"("transformation_uuid":"00000000-0000-0000-0000-000000000000"})"},
    {"quorvel::db::models::reference::Reference:20000000-0000-4000-8000-000000000003",
     R"({"key":"20000000-0000-4000-8000-000000000003","asset_uuid":"10000000-0000-4000-8000-000000000001",)"
     R"("transformation_uuid":"30000000-0000-4000-8000-000000000001"})"},
    {"quorvel::db::models::reference::Reference:20000000-0000-4000-8000-000000000004",
     R"({"key":"20000000-0000-4000-8000-000000000004","asset_uuid":"10000000-0000-4000-8000-000000000002",)"
     R"("transformation_uuid":"00000000-0000-0000-0000-000000000000"})"},
    {"quorvel::db::models::reference::Reference:20000000-0000-4000-8000-000000000005",
     R"({"key":"20000000-0000-4000-8000-000000000005","asset_uuid":"10000000-0000-4000-8000-000000000009",)"
     R"("transformation_uuid":"00000000-0000-0000-0000-000000000000"})"},
    {"quorvel::db::models::snapshot::Snapshot:10000000-0000-4000-8000-000000000001-"
     "00000000-0000-0000-0000-000000000000",
     R"({"asset_uuid":"10000000-0000-4000-8000-000000000001","transformation_uuid":)"
     R"("00000000-0000-0000-0000-000000000000","width":null,"height":null,"url":"/thumbs/a.jpg",)"
     R"("state":"Finished","num_tries":1,"date_created":100,"date_modified":100,"date_last_accessed":100})"},
    {"quorvel::db::models::snapshot::Snapshot:10000000-0000-4000-8000-000000000001-"
     "30000000-0000-4000-8000-000000000001",
     R"({"asset_uuid":"10000000-0000-4000-8000-000000000001","transformation_uuid":)"
     R"("30000000-0000-4000-8000-000000000001","width":null,"height":null,"url":null,"state":"Scheduled",)"
     R"("num_tries":0,"date_created":100,"date_modified":100,"date_last_accessed":100})"},
    {"quorvel::db::models::snapshot::Snapshot:10000000-0000-4000-8000-000000000002-"
     "00000000-0000-0000-0000-000000000000",
     R"({"asset_uuid":"10000000-0000-4000-8000-000000000002","transformation_uuid":)"
     R"("00000000-0000-0000-0000-000000000000","width":null,"height":null,"url":null,"state":"Failed",)"
     R"("num_tries":2,"date_created":100,"date_modified":100,"date_last_accessed":100})"},
    {"quorvel::db::models::snapshot::Snapshot:10000000-0000-4000-8000-000000000003-"
     "00000000-0000-0000-0000-000000000000",
     R"({"asset_uuid":"10000000-0000-4000-8000-000000000003","transformation_uuid":)"
     R"("00000000-0000-0000-0000-000000000000","width":null,"height":null,"url":null,"state":"Finished",)"
     R"("num_tries":0,"date_created":100,"date_modified":100,"date_last_accessed":100})"},
    {"quorvel::db::models::transformation::Transformation:30000000-0000-4000-8000-000000000001",
     R"({"key":"30000000-0000-4000-8000-000000000001","effects":[],"position":1.5,"width":320,"height":180,)"
     R"("rotation":0,"insets_top":0.0,"insets_left":0.0,"insets_right":0.0,"insets_bottom":0.0,)"
     R"("flip_mode":"","alpha_type":"Straight","use_default_native_rotation":false,"date_created":100,)"
     R"("date_modified":100,"date_last_accessed":100})"},
};

// Writes the records with RocksDB alone, as an older build left them.
void write_old_store(const std::filesystem::path& folder) {
  // create_if_missing lets this write into an empty folder; nothing else is set, so the records
  // are laid down with RocksDB defaults and no index or service logic.
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(options, folder.string(), &raw).ok());
  // Owning the handle closes the database when the function returns, including an early return
  // from a failed ASSERT, so the store can be opened again afterwards.
  std::unique_ptr<rocksdb::DB> db(raw);
  for (const auto& [key, value] : kOldStore) ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), key, value).ok());
}

class OldStoreTest : public CatalogueTest {};

// Every answer a query gives, as text, for comparing two stores.
std::string answers(Store& store) {
  // Collects every result as text so that two stores can be compared with one string equality; a
  // failed request contributes its error text instead of data, so errors must match too.
  std::string out;
  // Writes only "ok" or the error; the caller appends the data itself, because each result type
  // prints differently.
  const auto note = [&](const auto& result) {
    if (!result) {
      out += "error " + result.error().to_string() + "\n";
      return;
    }
    out += "ok\n";
  };
  auto all = service::fetch_all(store);
  note(all);
  if (all) {
    for (const auto& r : all->references) out += r.debug_string() + "\n";
    for (const auto& a : all->assets) out += *model::to_json(a) + "\n";
    for (const auto& s : all->snapshots) out += *model::to_json(s) + "\n";
  }
  // The first path is held by two assets in kOldStore, spelled two ways; the third path matches no
  // asset, so the not-found answer is compared as well.
  for (const char* path : {"/show/Media/Assets/a.mov", "/show/Media/Assets/b.png", "/elsewhere.mov"}) {
    auto found = service::find_asset_by_path(store, FindAssetByPath{path});
    note(found);
    if (found && *found) out += *model::to_json(**found) + "\n";
  }
  // Asset ...09 is named by reference ...05 but has neither an asset nor a snapshot record, so
  // these scans also cover a reference whose asset is gone.
  const UuidSet assets{id("10000000-0000-4000-8000-000000000001"), id("10000000-0000-4000-8000-000000000009")};
  const auto of_assets = gateway::scan_references_of_assets(store, assets);
  for (const auto& r : of_assets.value()) out += r.debug_string() + "\n";
  const auto snapshots = gateway::scan_snapshots_of_assets(store, assets);
  for (const auto& s : snapshots.value()) out += *model::to_json(s) + "\n";
  // Both pairs use the nil transformation: one has a stored snapshot, the other (for the missing
  // asset) does not.
  const SnapshotIdSet pairs{{id("10000000-0000-4000-8000-000000000001"), Uuid::nil()},
                            {id("10000000-0000-4000-8000-000000000009"), Uuid::nil()}};
  const auto of_pairs = gateway::scan_references_of_snapshots(store, pairs);
  for (const auto& r : of_pairs.value()) out += r.debug_string() + "\n";
  auto scheduled = service::fetch_scheduled(store);
  note(scheduled);
  if (scheduled) out += std::to_string(scheduled->size()) + " scheduled\n";
  // The writes come last, after every read, so the reads see the store exactly as written; because
  // they change the store, answers can be taken only once per store.
  auto removed = service::remove_references(store, RemoveReferences({id("20000000-0000-4000-8000-000000000001"),
                                                                     id("20000000-0000-4000-8000-000000000004")},
                                                                    false));
  note(removed);
  if (removed) out += std::to_string(removed->references.size()) + " " + std::to_string(removed->snapshots.size()) + "\n";
  // Saving a thumbnail for asset ...01 returns the references that show its pairs, and these are
  // written out so their order is compared as well.
  auto saved = service::save_generation_result(
      store, SaveGenerationResult(*gateway::get_asset(store, id("10000000-0000-4000-8000-000000000001")).value(),
                                  std::optional<std::string>("/thumbs/new.jpg"), std::nullopt));
  note(saved);
  if (saved) {
    for (const auto& r : saved->references) out += r.debug_string() + "\n";
  }
  return out;
}

TEST_F(OldStoreTest, OpensAndAnswersAsAWalkOfItWould) {
  // The fixture's store is closed and its folder emptied so that the old records are the only
  // content.
  close();
  std::filesystem::remove_all(folder());
  write_old_store(folder());
  const std::filesystem::path copy = folder().parent_path() / "Copy";
  // Copied before either store opens, so both start from identical bytes and neither open can
  // change what the other sees.
  std::filesystem::copy(folder(), copy);

  StoreOptions walking;
  // With the index off every query walks the store, which gives the reference answers.
  walking.index = false;
  auto without = Store::open(copy, walking);
  ASSERT_TRUE(without.has_value());
  const std::string walked = answers(**without);
  // A store opened with index false must report no index at all.
  EXPECT_EQ((*without)->index(), nullptr);
  // Closes the walking store before the fixture's store opens.
  without->reset();

  // Reopens the original folder with the default options, so the index is built from the old
  // records on first use.
  reopen();
  EXPECT_EQ(answers(db()), walked);
  ASSERT_NE(db().index(), nullptr);
  // Checked after the writes made by answers(), so the index built from old records also followed
  // them.
  expect_index_agrees(db());
  // The first of two assets at one path answers for it; the asset that the
  // listing's missing reference names stays missing.
  EXPECT_NE(walked.find("\"key\":\"10000000-0000-4000-8000-000000000001\",\"url\":\"/show/Media/Assets/a.mov\""),
            std::string::npos)
      << walked;
}

// ---- the index follows every write ----

class IndexTest : public CatalogueTest {
 protected:
  // A failed result is reported through EXPECT and turned into a default R, so a later step still
  // runs and the agreement check still happens.
  template <typename R>
  static R ok(Result<R> result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
    return result ? std::move(*result) : R{};
  }
};

TEST_F(IndexTest, FollowsEveryRequestKindAndAReopen) {
  // Each step is one request kind, or a reopen; the index is compared with a rebuilt one after
  // every step.
  const std::vector<std::function<void()>> steps = {
      [&] { ok(service::add_reference(db(), AddReference(id("20000000-0000-4000-8000-000000000001"), "/m/a.mov"))); },
      [&] { ok(service::add_reference(db(), AddReference(id("20000000-0000-4000-8000-000000000002"), "/m//a.mov"))); },
      [&] { ok(service::add_reference(db(), AddReference(id("20000000-0000-4000-8000-000000000003"), "/m/b.mov"))); },
      [&] {
        // The copy of reference ...03 becomes ...04, which is removed without purge further down.
        ok(service::duplicate_reference(
            db(), DuplicateReference{id("20000000-0000-4000-8000-000000000003"), id("20000000-0000-4000-8000-000000000004")}));
      },
      [&] {
        zq::data::Transformation look;
        look.width = 320;
        ok(service::transform_reference(db(), TransformReference(look, id("20000000-0000-4000-8000-000000000001"))));
        // The same transformation applied twice in a row, so a repeated request that changes
        // nothing must leave the index as it was.
        ok(service::transform_reference(db(), TransformReference(look, id("20000000-0000-4000-8000-000000000001"))));
      },
      [&] {
        const Asset asset = *ok(service::find_asset_by_path(db(), FindAssetByPath{"/m/b.mov"}));
        // A larger width and a 300-character title change the asset's listing shape, which changes
        // the weights the index keeps.
        Asset reported = asset;
        reported.width = 640;
        reported.title = std::string(300, 't');
        ok(service::save_generation_result(db(), SaveGenerationResult(reported, std::optional<std::string>("/t/b.jpg"), {})));
        // Saved once with a thumbnail path and once without, then its snapshots reset, so every
        // snapshot change the service makes is followed.
        ok(service::save_generation_result(db(), SaveGenerationResult(reported, std::nullopt, {})));
        ok(service::reset_asset_snapshots(db(), ResetAssetSnapshots(asset)));
      },
      [&] { ok(service::trigger_references(db(), TriggerReferences({id("20000000-0000-4000-8000-000000000002")}))); },
      [&] {
        ok(service::remove_references(db(), RemoveReferences({id("20000000-0000-4000-8000-000000000004")}, false)));
      },
      [&] {
        // The second argument is true here and false in the step before, so both forms of Remove
        // are followed.
        ok(service::remove_references(db(), RemoveReferences({id("20000000-0000-4000-8000-000000000002")}, true)));
      },
      [&] { reopen(); },
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i]();
    // Declared after the step runs, so the index appears only in messages from the agreement check
    // below.
    SCOPED_TRACE(i);
    expect_index_agrees(db());
  }
  // Checked once the reopen has rebuilt the index from the store.
  EXPECT_EQ(db().index()->reference_count(), 1u);
}

TEST_F(IndexTest, WhatItCannotDescribeRetiresItUntilTheStoreOpensAgain) {
  const Asset asset = stored_asset("/m/a.mov");
  stored_reference(asset.key);
  ASSERT_NE(db().index(), nullptr);
  // An asset-shaped key followed by a byte that is not valid UTF-8, which the index cannot
  // describe.
  const std::string bad_key = model::asset_key(Uuid::new_v4()) + "\xff";
  put_raw(bad_key, "{}");
  // The raw write gives up the index at once; the store then answers by walking.
  EXPECT_EQ(db().index(), nullptr);
  // The walk answers as it always did: a key that is not UTF-8 fails every scan.
  EXPECT_NE(gateway::scan_references(db()).error().as<errors::InvalidKey>(), nullptr);
  // Removing the damaged key does not bring the index back: only the next open of the store builds
  // it again.
  erase_raw(bad_key);
  EXPECT_EQ(db().index(), nullptr);
  reopen();
  ASSERT_NE(db().index(), nullptr);
  EXPECT_EQ(value_of(gateway::scan_references(db())).size(), 1u);
}

// A service killed between two writes leaves a store whose every write is
// whole: each reference with its asset and its snapshot.
TEST_F(IndexTest, AStoreKilledBetweenWritesOpensWhole) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot follow a forked child that starts threads";
#endif
  close();
  // The child writes one byte into this pipe once it is well under way, so the kill lands in the
  // middle of writing and not before any write.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The child opens its own store, since close() released the fixture's handle before the fork.
    auto store = Store::open(folder());
    // _exit leaves the child without running gtest or other exit handlers inherited from the
    // parent.
    if (!store) ::_exit(1);
    for (int i = 0;; ++i) {
      const Uuid reference = Uuid::new_v4();
      (void)service::add_reference(**store, AddReference(reference, "/m/" + std::to_string(i % 50) + ".mov"));
      // Every third reference is removed at once, with purge when i is also even: i = 3 removes
      // without purge, i = 6 removes with purge.
      if (i % 3 == 0) (void)service::remove_references(**store, RemoveReferences({reference}, i % 2 == 0));
      if (i == 100) (void)!::write(ready[1], "r", 1);  // well under way: kill it any time now
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child has gone past 100 iterations.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // A short pause, then SIGKILL, so the process dies at whatever write it has reached.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Killed by the signal, not ended by _exit(1) after a failed open.
  ASSERT_TRUE(WIFSIGNALED(status));

  reopen();
  ASSERT_NE(db().index(), nullptr);
  const auto references = value_of(gateway::scan_references(db()));
  EXPECT_FALSE(references.empty());
  // Each surviving reference must have both its asset and its snapshot, so no write was left half
  // done.
  for (const Reference& reference : references) {
    EXPECT_TRUE(asset_at(reference.asset_uuid).has_value());
    EXPECT_TRUE(snapshot_at(reference.snapshot_id()).has_value());
  }
  expect_index_agrees(db());
}

// ---- the listing's size ----

class ListingTest : public CatalogueTest {
 protected:
  void open_with_limit(std::size_t limit) {
    StoreOptions options;
    // A fixed thumbnail path length makes the projected weight of each entry predictable under the
    // given limit.
    options.thumbnail_url_bytes = 100;
    options.listing_limit = limit;
    reopen(options);
  }
  // Each call gets a fresh reference id unless one is given.
  Result<AddedReference> add(const std::string& path, Uuid reference = Uuid::new_v4()) {
    return service::add_reference(db(), AddReference(reference, path));
  }
};

TEST_F(ListingTest, AShowTakesReferencesWhileItsListingCanFit) {
  open_with_limit(4'000);
  std::vector<Uuid> taken;
  Result<AddedReference> added;
  // Adds distinct files until the first refusal; 100 is only a cap, and the assertion below
  // requires the refusal to come before it.
  for (int i = 0; i < 100; ++i) {
    added = add("/m/" + std::to_string(i) + ".mov");
    if (!added) break;
    taken.push_back(added->reference.key);
  }
  ASSERT_FALSE(added.has_value());
  const auto* full = added.error().as<errors::ShowFull>();
  ASSERT_NE(full, nullptr) << added.error().to_string();
  // The error reports the references already listed, which are exactly those acknowledged.
  EXPECT_EQ(full->references, taken.size());
  EXPECT_EQ(full->limit, 4'000u);
  EXPECT_EQ(full->reply_allowance, listing::kReplyAllowance);
  // The refusal holds because the projected listing plus the reply allowance goes over the limit,
  // not the listing alone.
  EXPECT_GT(full->projected_bytes + full->reply_allowance, 4'000u);
  // The message gives the figures the check compares.
  EXPECT_EQ(added.error().to_string(),
            fmt::format("Show is full: with one more reference its listing of {} references could grow to {} "
                        "bytes, and with 128 bytes for the reply around it to {} bytes, over the packet limit "
                        "of 4000 bytes",
                        taken.size(), full->projected_bytes, full->projected_bytes + 128));
  // Nothing of the refused Add was stored.
  const std::string refused_path = "/m/" + std::to_string(taken.size()) + ".mov";
  // The refused Add stored no asset for its path, and the count of references did not change.
  EXPECT_FALSE(value_of(service::find_asset_by_path(db(), FindAssetByPath{refused_path})).has_value());
  EXPECT_EQ(db().index()->reference_count(), taken.size());

  // Another reference to a listed file weighs as much, and a copy too; a copy
  // over a reference it replaces adds nothing.
  EXPECT_NE(add("/m/0.mov").error().as<errors::ShowFull>(), nullptr);
  // A copy to a new id weighs one more entry and is refused; a copy onto taken[1] replaces an
  // existing reference, so its size does not grow and it succeeds.
  EXPECT_NE(service::duplicate_reference(db(), DuplicateReference{taken[0], Uuid::new_v4()}).error().as<errors::ShowFull>(),
            nullptr);
  EXPECT_TRUE(service::duplicate_reference(db(), DuplicateReference{taken[0], taken[1]}).has_value());

  // Room again once a reference goes.
  ASSERT_TRUE(service::remove_references(db(), RemoveReferences({taken[2]}, false)).has_value());
  // Removing one reference frees enough room for the path refused before.
  EXPECT_TRUE(add(refused_path).has_value());
}

TEST_F(ListingTest, AListingTooLargeIsRefusedBeforeAnythingIsRead) {
  const Asset asset = stored_asset("/m/a.mov");
  // One asset with its nil-transformation snapshot and two references to it, so the listing has
  // two entries.
  stored_snapshot({asset.key, Uuid::nil()});
  stored_reference(asset.key);
  stored_reference(asset.key);
  const std::size_t size = db().index()->listing_bytes();
  ASSERT_GT(size, 0u);

  bool built = false;
  // The encoder records that it was called and returns 2 × size / 2 = size bytes for these two
  // references, the same figure the index holds.
  const auto encode = [&](FetchedAll all) {
    built = true;
    return zq::wire::Bytes(all.references.size() * size / 2, 0);  // the states' size, for this test
  };
  // A limit one byte under the exact size: the listing is refused with its size, the encoder never
  // runs, and the asset's access date stays at the stored 100.
  auto refused = service::fetch_listing(db(), FetchListing(size - 1, encode));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->entries.has_value());
  EXPECT_EQ(refused->entries_bytes, size);
  EXPECT_FALSE(built);
  EXPECT_EQ(asset_at(asset.key)->date_last_accessed, 100u);  // nothing read, nothing touched

  // A limit equal to the size is accepted, so the bound is inclusive; the listing is read, and
  // reading it sets the access date to kStart.
  auto listed = service::fetch_listing(db(), FetchListing(size, encode));
  ASSERT_TRUE(listed.has_value());
  ASSERT_TRUE(listed->entries.has_value());
  EXPECT_EQ(listed->entries_bytes, size);
  EXPECT_EQ(asset_at(asset.key)->date_last_accessed, kStart);

  // Without an index the listing is built to learn its size.
  StoreOptions walking;
  walking.index = false;
  // Without an index the size is known only after encoding, so the encoder runs even for a
  // refusal.
  reopen(walking);
  built = false;
  refused = service::fetch_listing(db(), FetchListing(size - 1, encode));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->entries.has_value());
  EXPECT_TRUE(built);
}

// ---- a full disk ----

// A small file system of the test's own, where the test may mount one.
class FullDiskTest : public CatalogueTest {
 protected:
  void SetUp() override {
    mount_point_ = folder().parent_path() / "small";
    std::filesystem::create_directories(mount_point_);
    // Mounting needs privileges; skipping in SetUp skips the whole test, and mounted_ stays false
    // so TearDown does not unmount.
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=4m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    // The store is closed before the unmount so that no database files stay open on the tmpfs.
    store_.reset();
    // MNT_DETACH unmounts even while something still holds the mount.
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }

  // Fills the file system but for `left` bytes.
  void fill(std::size_t left) {
    std::ofstream filler(mount_point_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Writes 4096-byte blocks, flushing each so the free-space figure reflects it, until at most
    // `left` bytes are available or a write fails.
    while (filler.write(block.data(), block.size())) {
      filler.flush();
      if (std::filesystem::space(mount_point_).available <= left) break;
    }
  }

  std::filesystem::path mount_point_;
  bool mounted_ = false;
  std::unique_ptr<Store> store_;
};

TEST_F(FullDiskTest, WritesFailWithoutAbortAndSucceedOnceThereIsRoom) {
  auto opened = Store::open(mount_point_ / "Database");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  store_ = std::move(*opened);
  // 48 KiB left, so a few adds succeed before the disk fills, and the first failure happens on an
  // open, working store.
  fill(48 * 1024);

  std::vector<Uuid> acknowledged;
  std::optional<Error> failure;
  for (int i = 0; i < 10'000 && !failure; ++i) {
    const Uuid reference = Uuid::new_v4();
    // Paths of 200 characters and more make each write large, so the room runs out long before
    // 10,000 adds.
    auto added = service::add_reference(*store_, AddReference(reference, "/m/" + std::string(200, 'p') + std::to_string(i)));
    if (added) {
      acknowledged.push_back(reference);
    } else {
      failure = added.error();
    }
  }
  ASSERT_TRUE(failure.has_value()) << "the disk never filled";
  // The error carries the file system's own text.
  EXPECT_NE(failure->to_string().find("No space left on device"), std::string::npos) << failure->to_string();

  // More writes fail as well, and reads go on.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(service::add_reference(*store_, AddReference(Uuid::new_v4(), "/m/more.mov")).has_value());
  }
  // Reads by key still work while writes fail.
  EXPECT_TRUE(gateway::get_reference(*store_, acknowledged.front()).has_value());

  // With room again, the same Store takes writes without being opened again by the test.
  std::filesystem::remove(mount_point_ / "filler");
  const Uuid later = Uuid::new_v4();
  auto added = service::add_reference(*store_, AddReference(later, "/m/later.mov"));
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  acknowledged.push_back(later);

  store_.reset();
  store_ = std::move(*Store::open(mount_point_ / "Database"));
  // Each acknowledged reference, including those acknowledged before the failure, survives a close
  // and reopen.
  for (const Uuid& reference : acknowledged) {
    auto found = gateway::get_reference(*store_, reference);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->has_value()) << reference.to_string();
  }
  expect_index_agrees(*store_);
}

// A store opened where there is no room to open it for writing (its log
// must become a table file first) is readable, refuses writes with the file
// system's words, and takes them once there is room, without being opened
// again by its user.
TEST_F(FullDiskTest, AStoreOpensReadableOnAFullDiskAndWritableOnceThereIsRoom) {
  std::vector<Uuid> acknowledged;
  {
    auto opened = Store::open(mount_point_ / "Database");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    for (int i = 0; i < 20; ++i) {
      acknowledged.push_back(Uuid::new_v4());
      ASSERT_TRUE(service::add_reference(**opened, AddReference(acknowledged.back(), "/m/" + std::to_string(i))));
    }
  }
  // No room at all, so the next open cannot make the store writable.
  fill(0);
  auto opened = Store::open(mount_point_ / "Database");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  store_ = std::move(*opened);
  // SIZE_MAX accepts a listing of any size, and no encoder is given.
  auto listed = service::fetch_listing(*store_, FetchListing(SIZE_MAX, nullptr));
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_TRUE(listed->entries.has_value());
  // value_or(nullopt) turns an error into an absent record, so this fails on a read error as well
  // as on a missing reference.
  for (const Uuid& reference : acknowledged) EXPECT_TRUE(gateway::get_reference(*store_, reference).value_or(std::nullopt));
  // Two attempts, so the refusal does not change after the first write that fails.
  for (int i = 0; i < 2; ++i) {
    auto refused = service::add_reference(*store_, AddReference(Uuid::new_v4(), "/m/full"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().to_string().starts_with("Database error Error { message: \"IO error: No space left on device"))
        << refused.error().to_string();
  }

  std::filesystem::remove(mount_point_ / "filler");
  acknowledged.push_back(Uuid::new_v4());
  auto added = service::add_reference(*store_, AddReference(acknowledged.back(), "/m/room"));
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  store_.reset();
  store_ = std::move(*Store::open(mount_point_ / "Database"));
  for (const Uuid& reference : acknowledged) EXPECT_TRUE(gateway::get_reference(*store_, reference).value_or(std::nullopt));
}

// A store that could be opened neither for writing nor for reading answers
// nothing from memory: a listing fails as a read by key does.
TEST_F(FullDiskTest, AClosedStoreAnswersNoListingFromMemory) {
  // Unlike the other two tests, writing starts with free room and the disk fills only afterwards.
  auto opened = Store::open(mount_point_ / "Database");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  store_ = std::move(*opened);
  const Uuid kept = Uuid::new_v4();
  ASSERT_TRUE(service::add_reference(*store_, AddReference(kept, "/m/kept")));
  // With the store open, the listing comes from the index.
  ASSERT_TRUE(service::fetch_listing(*store_, FetchListing(SIZE_MAX, nullptr)).has_value());  // from the index

  fill(48 * 1024);
  // Adds until the first write fails for lack of space.
  for (int i = 0;; ++i) {
    auto added = service::add_reference(*store_, AddReference(Uuid::new_v4(), "/m/" + std::string(200, 'p') + std::to_string(i)));
    if (added) continue;
    ASSERT_NE(added.error().to_string().find("No space left on device"), std::string::npos) << added.error().to_string();
    break;
  }
  // The store's list of files unreadable: no open succeeds.
  const std::filesystem::path current = mount_point_ / "Database" / "CURRENT";
  std::ifstream in(current);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The original contents are kept in `saved` before CURRENT is overwritten, so that they can be
  // restored below.
  std::ofstream(current, std::ios::trunc) << "garbage\n";
  EXPECT_FALSE(service::add_reference(*store_, AddReference(Uuid::new_v4(), "/m/closed")).has_value());
  auto listed = service::fetch_listing(*store_, FetchListing(SIZE_MAX, nullptr));
  ASSERT_FALSE(listed.has_value());
  // The listing fails with the same error as a read by key, so a store that could not be opened
  // answers nothing from memory.
  EXPECT_EQ(listed.error(), gateway::get_reference(*store_, kept).error());

  std::filesystem::remove(mount_point_ / "filler");
  // Room and the original CURRENT come back, and the same Store object takes writes and lists
  // again.
  std::ofstream(current, std::ios::trunc) << saved;
  auto again = service::add_reference(*store_, AddReference(Uuid::new_v4(), "/m/again"));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  listed = service::fetch_listing(*store_, FetchListing(SIZE_MAX, nullptr));
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  expect_index_agrees(*store_);
}

// A damaged log met by an open that has no room to finish: the store is
// readable with what precedes the damage, the damage is reported once
// however often the open is tried, and the store takes writes once there is
// room.
TEST_F(FullDiskTest, ADamagedLogOnAFullDiskIsReportedOnceAndTheStoreReadable) {
  const std::filesystem::path folder = mount_point_ / "Database";
  {
    auto opened = Store::open(folder);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    // Forty raw 100-byte values under key-100 to key-139, left in the write-ahead log when the
    // store closes.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE((*opened)->put("key-" + std::to_string(100 + i), std::string(100, 'v')));
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // Every non-empty log file gets one bit flipped at its middle byte (XOR 0x20), damaging it
    // partway through.
    if (entry.path().extension() != ".log" || std::filesystem::file_size(entry.path()) == 0) continue;
    std::fstream log(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    const auto middle = static_cast<std::streamoff>(std::filesystem::file_size(entry.path()) / 2);
    char byte = 0;
    log.seekg(middle);
    log.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x20);
    log.seekp(middle);
    log.write(&byte, 1);
  }
  fill(0);
  // Captures log events so the damage report can be counted.
  zqlog::Capture log;
  auto opened = Store::open(folder);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  store_ = std::move(*opened);
  EXPECT_TRUE(store_->read("key-100").value_or(std::nullopt).has_value());
  // key-100 comes before the damage and is read; key-139, written last, is past it and is lost.
  EXPECT_FALSE(store_->read("key-139").value_or(std::nullopt).has_value());
  EXPECT_FALSE(store_->put("more", "x").has_value());  // tries the open again
  // Counts only the damage message, however many other events the opens log.
  auto reported = [&] {
    std::size_t count = 0;
    for (const auto& event : log.events())
      count += event.message == "Catalogue log is damaged; references written after the damage are lost." ? 1 : 0;
    return count;
  };
  EXPECT_EQ(reported(), 1u);

  std::filesystem::remove(mount_point_ / "filler");
  // Once there is room the write succeeds, and the damage is not reported a second time.
  EXPECT_TRUE(store_->put("more", "x").has_value());
  EXPECT_EQ(reported(), 1u);
  EXPECT_TRUE(store_->read("key-100").value_or(std::nullopt).has_value());
}

}  // namespace
}  // namespace quorvel::db
