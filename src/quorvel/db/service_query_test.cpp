// Catalogue queries and generation bookkeeping.
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "quorvel/db/service.h"
#include "quorvel/db/test_catalogue.h"
#include "zqlog/capture.h"

namespace quorvel::db {
namespace {

using model::SnapshotId;
using model::SnapshotState;
using model::Uuid;

class QueryTest : public CatalogueTest {};

// On an empty catalogue fetch_all answers three empty lists and still emits its debug event, with
// each count field written as the string "0".
TEST_F(QueryTest, FetchAllOnAnEmptyCatalogue) {
  zqlog::Capture log;
  const FetchedAll all = value_of(service::fetch_all(db()));
  EXPECT_TRUE(all.references.empty() && all.assets.empty() && all.snapshots.empty());
  ASSERT_TRUE(log.contains(zqlog::Level::Debug, "quorvel::db::actor", "Fetched references, assets, and snapshots."));
  // Takes the last captured event as the fetch event; the assertion above only proves the message
  // was logged, so this relies on nothing being logged after it.
  const auto event = log.events().back();
  EXPECT_EQ(event.field("num_references"), "0");
  EXPECT_EQ(event.field("num_assets"), "0");
  EXPECT_EQ(event.field("num_snapshots"), "0");
}

// Keys are picked so that key order is the reverse of storage order, and each reference's own key
// is the opposite of its asset's key, so the order of the answer can be told apart from the order
// of storage and from asset order.
TEST_F(QueryTest, FetchAllListsInKeyOrderAndTouchesAssetsAndSnapshots) {
  const Uuid low = *Uuid::parse("10000000-0000-4000-8000-000000000000");
  const Uuid high = *Uuid::parse("f0000000-0000-4000-8000-000000000000");
  stored_asset("/b.mov", high);
  stored_asset("/a.mov", low);
  stored_snapshot({high, Uuid::nil()});
  stored_snapshot({low, Uuid::nil()});
  // The third argument is the reference's own key: r_high has key high but points at the asset
  // with key low.
  const model::Reference r_high = stored_reference(low, Uuid::nil(), high);
  const model::Reference r_low = stored_reference(high, Uuid::nil(), low);
  // The clock moves after storing, so the stamps checked below can only come from fetch_all and
  // not from when the records were written.
  set_clock(kStart + 11);

  const FetchedAll all = value_of(service::fetch_all(db()));
  // References come back ordered by their own key: r_low first, although it points at the high
  // asset.
  EXPECT_EQ(all.references, (std::vector<model::Reference>{r_low, r_high}));
  ASSERT_EQ(all.assets.size(), 2u);
  EXPECT_EQ(all.assets[0].key, low);
  ASSERT_EQ(all.snapshots.size(), 2u);
  EXPECT_EQ(all.snapshots[0].asset_uuid, low);
  // fetch_all writes the current clock into date_last_accessed of every asset and snapshot it
  // lists, not only into the returned copies.
  for (const Uuid key : {low, high}) {
    EXPECT_EQ(asset_at(key)->date_last_accessed, kStart + 11);
    EXPECT_EQ(snapshot_at({key, Uuid::nil()})->date_last_accessed, kStart + 11);
  }
  // fetch_assets on its own lists the same two assets.
  EXPECT_EQ(value_of(service::fetch_assets(db())).size(), 2u);
}

// The two stored paths differ only by a doubled slash, so a lookup that compares path components
// matches both of them. The answer is the asset with key low, yet the other match (high) is still
// stamped as accessed.
TEST_F(QueryTest, FindAssetByPathComparesComponents) {
  const Uuid low = *Uuid::parse("10000000-0000-4000-8000-000000000000");
  const Uuid high = *Uuid::parse("20000000-0000-4000-8000-000000000000");
  stored_asset("/show/Media/Assets/a.mov", high);
  stored_asset("/show/Media//Assets/a.mov", low);
  struct Case {
    const char* path;
    bool found;
  };
  // Trailing slashes, repeated slashes and "." segments are ignored. Letter case counts, a path
  // without the leading slash does not match, and ".." is not resolved, so x/../a.mov is a
  // different path.
  const Case cases[] = {
      {"/show/Media/Assets/a.mov", true},  {"/show/Media/Assets/a.mov/", true},
      {"//show/./Media/Assets/a.mov", true}, {"/show/Media/Assets/A.mov", false},
      {"show/Media/Assets/a.mov", false},  {"/show/Media/Assets/x/../a.mov", false},
  };
  for (const Case& c : cases) {
    // Set again on every pass so the access stamp checked below is always kStart + 1.
    set_clock(kStart + 1);
    const auto found = value_of(service::find_asset_by_path(db(), FindAssetByPath{c.path}));
    EXPECT_EQ(found.has_value(), c.found) << c.path;
    // Cases that expect no match have nothing more to check.
    if (!found) continue;
    EXPECT_EQ(found->key, low) << c.path;
    EXPECT_EQ(asset_at(high)->date_last_accessed, kStart + 1);
  }
}

// An asset with no snapshots resets nothing: the transformation list is empty and untransformed is
// false.
TEST_F(QueryTest, ResetAssetSnapshots) {
  const model::Asset bare = stored_asset("/bare.mov");
  const auto nothing = value_of(service::reset_asset_snapshots(db(), {bare}));
  EXPECT_TRUE(nothing.transformations.empty());
  EXPECT_FALSE(nothing.untransformed);

  const model::Asset asset = stored_asset("/a.mov");
  const model::Transformation transformation = stored_transformation();
  const model::Asset other = stored_asset("/b.mov");
  const model::Snapshot untouched = stored_snapshot({other.key, Uuid::nil()});
  // Both snapshots of the asset, untransformed (nil) and transformed, get non-default state,
  // tries, size and url, and are written back with put_snapshot, so the reset can be seen field by
  // field.
  for (const Uuid t : {Uuid::nil(), transformation.key}) {
    model::Snapshot snapshot = stored_snapshot({asset.key, t});
    snapshot.state = SnapshotState::Failed;
    snapshot.num_tries = 4;
    snapshot.width = 10;
    snapshot.height = 20;
    snapshot.url = "/thumbs/old.jpg";
    ASSERT_TRUE(gateway::put_snapshot(db(), snapshot).has_value());
  }
  set_clock(kStart + 20);

  // untransformed is true because one snapshot has the nil transformation. The list has one entry
  // per snapshot: nullopt for the nil one, and the transformation record for the other.
  const auto reset_answer = value_of(service::reset_asset_snapshots(db(), {asset}));
  EXPECT_TRUE(reset_answer.untransformed);
  const auto& answer = reset_answer.transformations;
  ASSERT_EQ(answer.size(), 2u);
  // Entry order is not relied on; the one entry that carries a transformation is found by
  // searching.
  const auto found = std::find_if(answer.begin(), answer.end(), [](const auto& e) { return e.has_value(); });
  ASSERT_NE(found, answer.end());
  EXPECT_EQ((*found)->key, transformation.key);
  // The returned transformation record has been stamped with the reset time.
  EXPECT_EQ((*found)->date_last_accessed, kStart + 20);
  EXPECT_EQ(std::count(answer.begin(), answer.end(), std::nullopt), 1);
  // A reset sets state Scheduled and num_tries to 0, clears width and height, and keeps the url.
  // Its date_modified is the reset time.
  for (const Uuid t : {Uuid::nil(), transformation.key}) {
    const auto reset = snapshot_at({asset.key, t});
    EXPECT_EQ(reset->state, SnapshotState::Scheduled);
    EXPECT_EQ(reset->num_tries, 0u);
    EXPECT_EQ(reset->width, std::nullopt);
    EXPECT_EQ(reset->height, std::nullopt);
    EXPECT_EQ(reset->url, "/thumbs/old.jpg");
    EXPECT_EQ(reset->date_modified, kStart + 20);
  }
  // A snapshot of another asset compares equal to what was stored, so not even its access stamp
  // changed.
  EXPECT_EQ(snapshot_at(untouched.id()), untouched);
}

// Only transformed snapshots: the answer says there is no untransformed one.
TEST_F(QueryTest, ResetOfTransformedSnapshotsOnly) {
  const model::Asset asset = stored_asset("/a.mov");
  const model::Transformation transformation = stored_transformation();
  stored_snapshot({asset.key, transformation.key});
  const auto answer = value_of(service::reset_asset_snapshots(db(), {asset}));
  EXPECT_FALSE(answer.untransformed);
  ASSERT_EQ(answer.transformations.size(), 1u);
  // The only entry holds the transformation, so it can be dereferenced directly.
  EXPECT_EQ(answer.transformations.front()->key, transformation.key);
}

// fetch_scheduled lists only snapshots in state Scheduled. Scheduled snapshots whose
// transformation or asset record is missing are left out, and so is the Finished one. Each entry
// carries its asset and, when the key is not nil, its transformation.
TEST_F(QueryTest, FetchScheduledListsScheduledSnapshotsWithWhatTheyNeed) {
  // An empty catalogue answers an empty list.
  EXPECT_TRUE(value_of(service::fetch_scheduled(db())).empty());
  const model::Asset asset = stored_asset("/a.mov");
  const model::Transformation transformation = stored_transformation();
  const model::Asset finished = stored_asset("/b.mov");
  model::Snapshot plain = stored_snapshot({asset.key, Uuid::nil()});
  stored_snapshot({asset.key, transformation.key});
  stored_snapshot({asset.key, Uuid::new_v4()});       // its transformation record is missing
  stored_snapshot({Uuid::new_v4(), Uuid::nil()});     // its asset record is missing
  model::Snapshot done = stored_snapshot({finished.key, Uuid::nil()});
  done.state = SnapshotState::Finished;
  ASSERT_TRUE(gateway::put_snapshot(db(), done).has_value());
  plain.state = SnapshotState::Scheduled;
  ASSERT_TRUE(gateway::put_snapshot(db(), plain).has_value());

  const auto scheduled = value_of(service::fetch_scheduled(db()));
  ASSERT_EQ(scheduled.size(), 2u);
  // The entries are compared as a set of optional transformation keys, so their order does not
  // matter. An untransformed entry has no transformation.
  std::set<std::optional<Uuid>> looks;
  for (const auto& entry : scheduled) {
    EXPECT_EQ(entry.asset.key, asset.key);
    looks.insert(entry.transformation ? std::optional<Uuid>(entry.transformation->key) : std::nullopt);
  }
  EXPECT_EQ(looks, (std::set<std::optional<Uuid>>{std::nullopt, transformation.key}));
}

// A transformation record that cannot be deserialized makes the reset fail with a Serialize error,
// and the snapshot keeps its Failed state and its tries.
TEST_F(QueryTest, ResetWhoseTransformationCannotBeReadResetsNothing) {
  const model::Asset asset = stored_asset("/a.mov");
  const Uuid t = Uuid::new_v4();
  // put_raw stores bytes under the transformation's key without serializing them, which gives an
  // unreadable record.
  put_raw(model::transformation_key(t), "garbage");
  model::Snapshot snapshot = stored_snapshot({asset.key, t});
  snapshot.state = SnapshotState::Failed;
  snapshot.num_tries = 3;
  ASSERT_TRUE(gateway::put_snapshot(db(), snapshot).has_value());
  set_clock(kStart + 6);

  const auto result = service::reset_asset_snapshots(db(), {asset});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().as<errors::Serialize>(), nullptr);
  // The access stamp is written before the failure, so the expected copy differs from the stored
  // one only by the new date.
  snapshot.date_last_accessed = kStart + 6;  // only the touch is stored
  EXPECT_EQ(snapshot_at(snapshot.id()), snapshot);
}

// Fixture around save_generation_result. The GenerationOutcome helpers build its three shapes:
// nullopt for a failed generation, a path for a written file, and an empty inner optional for a
// finished generation that produced no file.
class SaveGenerationResultTest : public CatalogueTest {
 protected:
  // Without a transformation the save targets the asset's untransformed (nil) snapshot.
  Result<GenerationSaved> save(const model::Asset& asset, GenerationOutcome url,
                               std::optional<Uuid> transformation = std::nullopt) {
    return service::save_generation_result(db(), SaveGenerationResult{asset, std::move(url), transformation});
  }
  static GenerationOutcome failed() { return std::nullopt; }
  static GenerationOutcome written(std::string path) { return std::optional<std::string>(std::move(path)); }
  static GenerationOutcome no_file() { return std::optional<std::string>(); }
};

// Only the transformed snapshot exists, so a save without a transformation looks up (asset, nil)
// and fails. The changed width in the reported asset is not stored.
TEST_F(SaveGenerationResultTest, MissingSnapshotIsReportedAndNothingStored) {
  const model::Asset asset = stored_asset("/a.mov");
  const Uuid t = stored_transformation().key;
  stored_snapshot({asset.key, t});
  model::Asset reported = asset;
  reported.width = 1920;
  const auto result = save(reported, written("/t.jpg"));
  ASSERT_FALSE(result.has_value());
  // The error names the pair it looked for, with the nil transformation key.
  EXPECT_EQ(result.error().to_string(), "Snapshot missing: (" + asset.key.to_string() +
                                            ", 00000000-0000-0000-0000-000000000000)");
  EXPECT_EQ(asset_at(asset.key), asset);
}

// Each failure sets Failed, adds one try and keeps the earlier url. A written file sets Finished
// with the new url and leaves the tries alone. A finished generation without a file clears the
// url.
TEST_F(SaveGenerationResultTest, FailuresCountAndSuccessKeepsTheCount) {
  const model::Asset asset = stored_asset("/a.mov");
  const Uuid t = stored_transformation().key;
  model::Snapshot snapshot = stored_snapshot({asset.key, t});
  snapshot.url = "/thumbs/earlier.jpg";
  ASSERT_TRUE(gateway::put_snapshot(db(), snapshot).has_value());

  struct Step {
    GenerationOutcome outcome;
    SnapshotState state;
    std::uint8_t tries;
    std::optional<std::string> url;
  };
  // The steps run in order on one snapshot, so each expectation builds on the previous one: tries
  // go 0, 1, 2, then stay 2.
  const Step steps[] = {
      {failed(), SnapshotState::Failed, 1, "/thumbs/earlier.jpg"},
      {failed(), SnapshotState::Failed, 2, "/thumbs/earlier.jpg"},
      {written("/thumbs/new.jpg"), SnapshotState::Finished, 2, "/thumbs/new.jpg"},
      {no_file(), SnapshotState::Finished, 2, std::nullopt},
  };
  for (const Step& step : steps) {
    const GenerationSaved saved = value_of(save(asset, step.outcome, t));
    EXPECT_EQ(saved.snapshot.state, step.state);
    EXPECT_EQ(saved.snapshot.num_tries, step.tries);
    EXPECT_EQ(saved.snapshot.url, step.url);
    // The answered snapshot always equals the stored one.
    EXPECT_EQ(snapshot_at({asset.key, t}), saved.snapshot);
  }
}

// A failure at 255 tries leaves the count at 255 instead of wrapping it to 0.
TEST_F(SaveGenerationResultTest, FailedTriesStopAtTheTopOfTheCount) {
  const model::Asset asset = stored_asset("/a.mov");
  model::Snapshot snapshot = stored_snapshot({asset.key, Uuid::nil()});
  snapshot.num_tries = 255;
  ASSERT_TRUE(gateway::put_snapshot(db(), snapshot).has_value());
  EXPECT_EQ(value_of(save(asset, failed())).snapshot.num_tries, 255u);
}

// A reported asset equal to the stored one is not rewritten, so its date_modified keeps the
// storage time. A changed width or codec is stored with date_modified set to the clock, kStart +
// 5.
TEST_F(SaveGenerationResultTest, AssetIsStoredOnlyWhenItsInformationChanged) {
  const model::Asset asset = stored_asset("/a.mov");
  stored_snapshot({asset.key, Uuid::nil()});
  set_clock(kStart + 5);

  const GenerationSaved same = value_of(save(asset, written("/t.jpg")));
  EXPECT_EQ(same.asset, asset);
  EXPECT_EQ(asset_at(asset.key), asset);

  model::Asset reported = asset;
  reported.width = 1920;
  reported.codec_type = "h264";
  const GenerationSaved changed = value_of(save(reported, written("/t.jpg")));
  EXPECT_EQ(changed.asset.width, 1920u);
  EXPECT_EQ(changed.asset.date_modified, kStart + 5);
  EXPECT_EQ(asset_at(asset.key), changed.asset);
}

// reported was copied before trigger_references stamped date_triggered. The saved asset takes the
// width from the report and keeps the stamp that is in the store.
TEST_F(SaveGenerationResultTest, WhatChangedSinceTheCallerReadTheAssetIsKept) {
  const model::Asset asset = stored_asset("/a.mov");
  const model::Reference reference = stored_reference(asset.key);
  stored_snapshot({asset.key, Uuid::nil()});
  model::Asset reported = asset;  // read before the render
  reported.width = 640;
  set_clock(kStart + 8);
  ASSERT_TRUE(service::trigger_references(db(), {{reference.key}}).has_value());

  const GenerationSaved saved = value_of(save(reported, written("/t.jpg")));
  EXPECT_EQ(saved.asset.date_triggered, kStart + 8);
  EXPECT_EQ(saved.asset.width, 640u);
  EXPECT_EQ(asset_at(asset.key), saved.asset);
}

// An asset missing from the store is written by the save. Because its fps is NaN, it never
// compares equal to the stored copy, so each pass rewrites it with that pass's clock.
TEST_F(SaveGenerationResultTest, UnstoredAssetIsStoredAndNanIsAlwaysNew) {
  model::Asset asset;
  asset.key = Uuid::new_v4();
  asset.url = "/a.mov";
  asset.fps = std::numeric_limits<float>::quiet_NaN();
  stored_snapshot({asset.key, Uuid::nil()});
  for (const model::Date when : {kStart + 1, kStart + 2}) {
    set_clock(when);
    const GenerationSaved saved = value_of(save(asset, written("/t.jpg")));
    EXPECT_EQ(saved.asset.date_modified, when);
    EXPECT_EQ(asset_at(asset.key)->date_modified, when);
  }
}

// Only references of the pair (asset, t) are answered, ordered by reference key: first (low)
// before second (high), although they were stored in reverse order. The asset's untransformed
// reference is left out.
TEST_F(SaveGenerationResultTest, AnswersTheReferencesOfTheSnapshotsPairOnly) {
  const model::Asset asset = stored_asset("/a.mov");
  const Uuid t = stored_transformation().key;
  stored_snapshot({asset.key, t});
  const Uuid low = *Uuid::parse("10000000-0000-4000-8000-000000000000");
  const Uuid high = *Uuid::parse("20000000-0000-4000-8000-000000000000");
  const model::Reference second = stored_reference(asset.key, t, high);
  const model::Reference first = stored_reference(asset.key, t, low);
  stored_reference(asset.key);
  EXPECT_EQ(value_of(save(asset, written("/t.jpg"), t)).references,
            (std::vector<model::Reference>{first, second}));
}

// The first pass corrupts an unrelated reference record and the second corrupts the asset record
// itself. Either way the save fails with Serialize, the snapshot stays Scheduled and the garbage
// stays in place; only the access stamp is written.
TEST_F(SaveGenerationResultTest, FailedReadOfTheAssetOrTheReferencesStoresNothing) {
  for (const bool asset_unreadable : {false, true}) {
    const model::Asset asset = stored_asset("/a.mov");
    stored_snapshot({asset.key, Uuid::nil()});
    const std::string bad_key =
        asset_unreadable ? model::asset_key(asset.key) : model::reference_key(Uuid::new_v4());
    put_raw(bad_key, "garbage");
    set_clock(kStart + 4);
    model::Asset reported = asset;
    reported.width = 1280;
    const auto result = save(reported, written("/t.jpg"));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().as<errors::Serialize>(), nullptr);
    const auto stored = snapshot_at({asset.key, Uuid::nil()});
    EXPECT_EQ(stored->state, SnapshotState::Scheduled);
    EXPECT_EQ(stored->date_last_accessed, kStart + 4);  // the touch stays
    EXPECT_EQ(raw(bad_key), "garbage");
    // The garbage is removed so it cannot make the next pass fail.
    erase_raw(bad_key);
  }
}

// same_asset compares every field. url is compared by path components, so repeated and trailing
// slashes are equal but letter case is not. fps is compared as an optional float, so a missing
// value differs from a set one, and NaN equals nothing.
TEST(SameAssetTest, ComparesEveryFieldWithPathsByComponentsAndFloatsAsFloats) {
  model::Asset base;
  base.key = Uuid::new_v4();
  base.url = "/m/a.mov";
  base.fps = 25;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    void (*change)(model::Asset&, float nan);
    bool same;
  };
  const Case cases[] = {
      {[](model::Asset&, float) {}, true},
      {[](model::Asset& a, float) { a.url = "/m//a.mov/"; }, true},
      {[](model::Asset& a, float) { a.url = "/m/A.mov"; }, false},
      {[](model::Asset& a, float) { a.fps.reset(); }, false},
      {[](model::Asset& a, float n) { a.fps = n; }, false},
      {[](model::Asset& a, float) { a.date_last_accessed = 1; }, false},
      {[](model::Asset& a, float) { a.date_triggered = 0; }, false},
      {[](model::Asset& a, float) { a.has_alpha = false; }, false},
  };
  // Each case edits a fresh copy of base; the index is printed when a case fails.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    model::Asset other = base;
    cases[i].change(other, nan);
    EXPECT_EQ(service::same_asset(base, other), cases[i].same) << "case " << i;
  }
  // Even a copy compared with itself is unequal when its fps is NaN.
  model::Asset with_nan = base;
  with_nan.fps = nan;
  EXPECT_FALSE(service::same_asset(with_nan, with_nan));
}

}  // namespace
}  // namespace quorvel::db
