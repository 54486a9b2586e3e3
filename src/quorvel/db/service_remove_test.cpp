// Removing and triggering references.
#include <gtest/gtest.h>

#include "quorvel/db/service.h"
#include "quorvel/db/test_catalogue.h"
#include "zqlog/capture.h"

namespace quorvel::db {
namespace {

using model::SnapshotId;
using model::Uuid;

// Fixture whose remove() calls remove_references with the given UUIDs and purge flag and returns
// the unwrapped answer.
class RemoveReferencesTest : public CatalogueTest {
 protected:
  RemovedEntities remove(std::vector<Uuid> uuids, bool purge) {
    return value_of(service::remove_references(db(), RemoveReferences{std::move(uuids), purge}));
  }
};

// An empty list or an unknown UUID, with or without purge, answers three empty sets and leaves the
// stored reference as it was.
TEST_F(RemoveReferencesTest, NothingToRemoveAnswersEmptySets) {
  const model::Asset asset = stored_asset("/a.mov");
  const model::Reference reference = stored_reference(asset.key);
  for (const bool purge : {false, true}) {
    for (const std::vector<Uuid>& uuids : {std::vector<Uuid>{}, std::vector<Uuid>{Uuid::new_v4()}}) {
      const RemovedEntities removed = remove(uuids, purge);
      EXPECT_TRUE(removed.references.empty());
      EXPECT_TRUE(removed.snapshots.empty());
      EXPECT_TRUE(removed.asset_urls.empty());
    }
  }
  EXPECT_EQ(reference_at(reference.key), reference);
}

// Duplicate UUIDs count once, because the answer is a set. Removing the only reference of a pair
// deletes that pair's snapshot; without purge the asset is kept.
TEST_F(RemoveReferencesTest, OnlyReferenceTakesItsSnapshotButNotTheAsset) {
  const model::Asset asset = stored_asset("/a.mov");
  const SnapshotId id{asset.key, Uuid::nil()};
  stored_snapshot(id);
  const model::Reference reference = stored_reference(asset.key);
  const RemovedEntities removed = remove({reference.key, reference.key}, false);
  EXPECT_EQ(removed.references, UuidSet{reference.key});
  EXPECT_EQ(removed.snapshots, SnapshotIdSet{id});
  EXPECT_TRUE(removed.asset_urls.empty());
  EXPECT_EQ(reference_at(reference.key), std::nullopt);
  EXPECT_EQ(snapshot_at(id), std::nullopt);
  EXPECT_EQ(asset_at(asset.key), asset);
}

// A pair's snapshot and its transformation stay while any reference to (asset, t) remains.
// Removing the last two references together deletes both.
TEST_F(RemoveReferencesTest, SharedPairStaysUntilItsLastReferenceGoes) {
  const model::Asset asset = stored_asset("/a.mov");
  const Uuid t = stored_transformation().key;
  const SnapshotId id{asset.key, t};
  stored_snapshot(id);
  const model::Reference one = stored_reference(asset.key, t);
  const model::Reference two = stored_reference(asset.key, t);
  const model::Reference three = stored_reference(asset.key, t);

  const RemovedEntities first = remove({one.key}, false);
  EXPECT_EQ(first.references, UuidSet{one.key});
  EXPECT_TRUE(first.snapshots.empty());
  EXPECT_TRUE(transformation_at(t).has_value());

  const RemovedEntities rest = remove({two.key, three.key}, false);
  EXPECT_EQ(rest.references, (UuidSet{two.key, three.key}));
  EXPECT_EQ(rest.snapshots, SnapshotIdSet{id});
  EXPECT_EQ(snapshot_at(id), std::nullopt);
  EXPECT_EQ(transformation_at(t), std::nullopt);
}

// Each pair is counted on its own: the untransformed reference keeps (asset, nil) alive, while
// (asset, t) and its transformation go.
TEST_F(RemoveReferencesTest, TransformedPairGoesWhileTheUntransformedOneStays) {
  const model::Asset asset = stored_asset("/a.mov");
  const Uuid t = stored_transformation().key;
  stored_snapshot({asset.key, t});
  stored_snapshot({asset.key, Uuid::nil()});
  const model::Reference transformed = stored_reference(asset.key, t);
  stored_reference(asset.key);
  const RemovedEntities removed = remove({transformed.key}, false);
  EXPECT_EQ(removed.snapshots, (SnapshotIdSet{{asset.key, t}}));
  EXPECT_EQ(transformation_at(t), std::nullopt);
  EXPECT_TRUE(snapshot_at({asset.key, Uuid::nil()}).has_value());
}

// With purge, one reference takes its whole asset. All three of its references go, all its
// snapshots go (including t2, which no reference names), both transformations go, and the asset
// goes. Its url is answered. The other asset and its records stay.
TEST_F(RemoveReferencesTest, PurgeThroughOneOfThreeReferencesTakesTheWholeAsset) {
  const model::Asset asset = stored_asset("/show/a.mov");
  const model::Asset other = stored_asset("/show/b.mov");
  const Uuid t1 = stored_transformation().key;
  const Uuid t2 = stored_transformation().key;  // only a snapshot shows it
  const model::Reference r1 = stored_reference(asset.key);
  const model::Reference r2 = stored_reference(asset.key, t1);
  const model::Reference r3 = stored_reference(asset.key, t1);
  const model::Reference kept = stored_reference(other.key);
  const SnapshotIdSet snapshots{{asset.key, Uuid::nil()}, {asset.key, t1}, {asset.key, t2}};
  for (const SnapshotId& id : snapshots) stored_snapshot(id);
  stored_snapshot({other.key, Uuid::nil()});

  const RemovedEntities removed = remove({r2.key}, true);
  EXPECT_EQ(removed.references, (UuidSet{r1.key, r2.key, r3.key}));
  EXPECT_EQ(removed.snapshots, snapshots);
  ASSERT_EQ(removed.asset_urls.size(), 1u);
  EXPECT_EQ(*removed.asset_urls.begin(), asset.url);

  EXPECT_EQ(asset_at(asset.key), std::nullopt);
  EXPECT_EQ(transformation_at(t1), std::nullopt);
  EXPECT_EQ(transformation_at(t2), std::nullopt);
  for (const SnapshotId& id : snapshots) EXPECT_EQ(snapshot_at(id), std::nullopt);
  EXPECT_EQ(reference_at(kept.key), kept);
  EXPECT_EQ(asset_at(other.key), other);
  EXPECT_TRUE(snapshot_at({other.key, Uuid::nil()}).has_value());
}

// A purge whose asset record is absent still removes the reference and its snapshot, but has no
// url to answer.
TEST_F(RemoveReferencesTest, PurgeOfAReferenceWhoseAssetIsMissing) {
  const Uuid gone = Uuid::new_v4();
  const model::Reference reference = stored_reference(gone);
  stored_snapshot({gone, Uuid::nil()});
  const RemovedEntities removed = remove({reference.key}, true);
  EXPECT_EQ(removed.references, UuidSet{reference.key});
  EXPECT_EQ(removed.snapshots, (SnapshotIdSet{{gone, Uuid::nil()}}));
  EXPECT_TRUE(removed.asset_urls.empty());
}

// A corrupt reference record anywhere makes the scan fail with Serialize before anything is
// deleted, in both modes.
TEST_F(RemoveReferencesTest, FailedScanChangesNothing) {
  const model::Asset asset = stored_asset("/a.mov");
  const model::Reference reference = stored_reference(asset.key);
  put_raw(model::reference_key(Uuid::new_v4()), "garbage");
  for (const bool purge : {false, true}) {
    const auto result = service::remove_references(db(), RemoveReferences{{reference.key}, purge});
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().as<errors::Serialize>(), nullptr);
    EXPECT_EQ(reference_at(reference.key), reference);
    EXPECT_EQ(asset_at(asset.key), asset);
  }
}

class TriggerReferencesTest : public CatalogueTest {};

// Of the five UUIDs, the duplicate r1 is triggered once and the unknown UUID logs nothing. r1 and
// r2 each give a debug line, even though they share an asset. The orphan's missing asset gives one
// info line and is not created.
TEST_F(TriggerReferencesTest, StampsTheAssetsOfTheFoundReferences) {
  zqlog::Capture log;
  const model::Asset asset = stored_asset("/a.mov");
  const model::Reference r1 = stored_reference(asset.key);
  const model::Reference r2 = stored_reference(asset.key);
  const model::Reference orphan = stored_reference(Uuid::new_v4());
  set_clock(kStart + 60);

  ASSERT_TRUE(service::trigger_references(db(), {{r1.key, r2.key, r1.key, orphan.key, Uuid::new_v4()}}).has_value());
  const auto stored = asset_at(asset.key);
  // Triggering stamps both date_triggered and date_last_accessed with the clock.
  EXPECT_EQ(stored->date_triggered, kStart + 60);
  EXPECT_EQ(stored->date_last_accessed, kStart + 60);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // date_triggered is logged as the decimal string of the stamp.
  const Fields triggered{{"asset_uuid", asset.key.to_string()}, {"date_triggered", std::to_string(kStart + 60)}};
  const Fields not_found{{"asset_uuid", orphan.asset_uuid.to_string()}};
  std::size_t triggered_lines = 0;
  std::size_t not_found_lines = 0;
  // Every event comes from the service target, and any event that is not a trigger line must be
  // the not-found line.
  for (const auto& e : log.events()) {
    EXPECT_EQ(e.target, "quorvel::db::service");
    if (e.message == "Triggered asset.") {
      ++triggered_lines;
      EXPECT_EQ(e.level, zqlog::Level::Debug);
      EXPECT_EQ(e.fields, triggered);
    } else {
      ++not_found_lines;
      EXPECT_EQ(e.level, zqlog::Level::Info);
      EXPECT_EQ(e.message, "Did not find asset for specified asset UUID.");
      EXPECT_EQ(e.fields, not_found);
    }
  }
  EXPECT_EQ(triggered_lines, 2u);
  EXPECT_EQ(not_found_lines, 1u);
  EXPECT_EQ(asset_at(orphan.asset_uuid), std::nullopt);

  // An empty list succeeds without doing anything.
  EXPECT_TRUE(service::trigger_references(db(), {{}}).has_value());
}

}  // namespace
}  // namespace quorvel::db
