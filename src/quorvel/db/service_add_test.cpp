// Adding, duplicating and transforming references.
#include <gtest/gtest.h>

#include "quorvel/db/service.h"
#include "quorvel/db/test_catalogue.h"
#include "zqlog/capture.h"

namespace quorvel::db {
namespace {

using model::SnapshotState;
using model::Uuid;

// Fixture that calls add_reference with a UUID and a url given as text.
class AddReferenceTest : public CatalogueTest {
 protected:
  Result<AddedReference> add(Uuid uuid, const std::string& url) {
    return service::add_reference(db(), AddReference{uuid, url});
  }
};

// The first add creates the asset and a Scheduled snapshot with a nil transformation. Later adds
// of the same path, spelled with extra slashes and '.', reuse both, touch the asset and see the
// snapshot as it was updated in between.
TEST_F(AddReferenceTest, FirstReferenceMakesAssetAndSnapshotLaterOnesReuseThem) {
  const Uuid first = Uuid::new_v4();
  const AddedReference made = value_of(add(first, "/show/Media/Assets/clip.mov"));
  EXPECT_TRUE(made.asset_created);
  EXPECT_TRUE(made.snapshot_created);
  EXPECT_EQ(made.snapshot.state, SnapshotState::Scheduled);
  EXPECT_EQ(made.snapshot.id(), (model::SnapshotId{made.asset.key, Uuid::nil()}));
  EXPECT_EQ(made.reference, (model::Reference{first, made.asset.key, Uuid::nil()}));
  EXPECT_EQ(asset_at(made.asset.key), made.asset);
  EXPECT_EQ(snapshot_at(made.snapshot.id()), made.snapshot);
  EXPECT_EQ(reference_at(first), made.reference);

  // The stored snapshot is marked Finished with a url, so a reused snapshot can be told from a
  // freshly made one.
  model::Snapshot finished = made.snapshot;
  finished.state = SnapshotState::Finished;
  finished.url = "/thumbs/x.jpg";
  ASSERT_TRUE(gateway::put_snapshot(db(), finished).has_value());

  // The clock moves on so that the touch of the reused asset shows in date_last_accessed.
  set_clock(kStart + 30);
  for (const char* same_file : {"/show/Media/Assets/clip.mov", "/show//Media/./Assets/clip.mov/"}) {
    const AddedReference again = value_of(add(Uuid::new_v4(), same_file));
    EXPECT_FALSE(again.asset_created);
    EXPECT_FALSE(again.snapshot_created);
    EXPECT_EQ(again.asset.key, made.asset.key);
    EXPECT_EQ(again.asset.date_last_accessed, kStart + 30);
    EXPECT_EQ(again.snapshot.state, SnapshotState::Finished);
    EXPECT_EQ(again.snapshot.url, "/thumbs/x.jpg");
  }
  // A path that differs only in case is another file, so a new asset is made.
  EXPECT_TRUE(value_of(add(Uuid::new_v4(), "/show/Media/assets/clip.mov")).asset_created);
}

TEST_F(AddReferenceTest, StoredUuidIsRefusedAndNothingIsWritten) {
  const model::Asset asset = stored_asset("/a.mov");
  const model::Reference existing = stored_reference(asset.key);
  set_clock(kStart + 5);
  // The add is refused and the asset keeps its stored access date of 100, so the refusal comes
  // before any touch.
  const auto result = add(existing.key, "/a.mov");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error(errors::ReferenceAlreadyExists{existing}));
  EXPECT_EQ(result.error().to_string(),
            "Reference with the specified ID already exists: " + existing.debug_string());
  EXPECT_EQ(asset_at(asset.key)->date_last_accessed, 100u);
}

TEST_F(AddReferenceTest, LowestKeyWinsAmongEqualPathsAndAllAreTouched) {
  // Fixed keys make the order known: low sorts before high.
  const Uuid low = *Uuid::parse("10000000-0000-4000-8000-000000000000");
  const Uuid high = *Uuid::parse("20000000-0000-4000-8000-000000000000");
  // The higher key is stored first, so the pick follows key order rather than insertion order.
  stored_asset("/m/a.mov", high);
  stored_asset("/m//a.mov", low);
  set_clock(kStart + 3);
  const AddedReference added = value_of(add(Uuid::new_v4(), "/m/a.mov"));
  EXPECT_EQ(added.asset.key, low);
  EXPECT_FALSE(added.asset_created);
  EXPECT_TRUE(added.snapshot_created);  // neither asset had its default snapshot stored
  EXPECT_EQ(asset_at(low)->date_last_accessed, kStart + 3);
  EXPECT_EQ(asset_at(high)->date_last_accessed, kStart + 3);
  // The default snapshot is created for the chosen low asset.
  EXPECT_TRUE(snapshot_at({low, Uuid::nil()}).has_value());
}

TEST_F(AddReferenceTest, ClockBeforeTheEpochFailsAndWritesNothing) {
  // With the clock before the epoch, creating the asset fails and no asset or reference is stored.
  clock_before_epoch();
  const Uuid uuid = Uuid::new_v4();
  const auto result = add(uuid, "/a.mov");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Time went backwards");
  EXPECT_EQ(reference_at(uuid), std::nullopt);
  EXPECT_TRUE(value_of(gateway::scan_assets(db())).empty());
}

TEST_F(AddReferenceTest, FailedSnapshotReadKeepsOnlyTheTouchOfTheAsset) {
  const model::Asset asset = stored_asset("/a.mov");
  // An undecodable default snapshot record makes the snapshot read fail after the asset was
  // touched.
  put_raw(model::snapshot_key({asset.key, Uuid::nil()}), "garbage");
  set_clock(kStart + 9);
  const Uuid uuid = Uuid::new_v4();
  const auto result = add(uuid, "/a.mov");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().as<errors::Serialize>(), nullptr);
  EXPECT_EQ(reference_at(uuid), std::nullopt);
  // The asset equals its stored form except for the new access date.
  model::Asset touched = asset;
  touched.date_last_accessed = kStart + 9;
  EXPECT_EQ(asset_at(asset.key), touched);
}

class DuplicateReferenceTest : public CatalogueTest {};

TEST_F(DuplicateReferenceTest, CopiesOntoNewStoredOrOwnUuid) {
  const Uuid asset = Uuid::new_v4();
  const Uuid transformation = Uuid::new_v4();
  const model::Reference source = stored_reference(asset, transformation);
  const model::Reference other = stored_reference(Uuid::new_v4());
  // The destination is a fresh UUID, then another stored reference, then the source itself. Each
  // ends as a copy of the source's asset and transformation.
  for (const Uuid dest : {Uuid::new_v4(), other.key, source.key}) {
    ASSERT_TRUE(service::duplicate_reference(db(), {source.key, dest}).has_value());
    EXPECT_EQ(reference_at(dest), (model::Reference{dest, asset, transformation}));
  }
}

TEST_F(DuplicateReferenceTest, MissingSourceFailsAndWritesNothing) {
  const Uuid missing = Uuid::new_v4();
  const Uuid dest = Uuid::new_v4();
  // A missing source is refused, and the destination stays empty.
  const auto result = service::duplicate_reference(db(), {missing, dest});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error(errors::SourceReferenceMissing{missing}));
  EXPECT_EQ(reference_at(dest), std::nullopt);
}

class TransformReferenceTest : public CatalogueTest {
 protected:
  // Builds a transformation message whose cases differ only in width.
  static zq::data::Transformation message(std::uint32_t width) {
    zq::data::Transformation t;
    t.width = width;
    t.height = 90;
    t.position = 2.5f;
    return t;
  }
  Result<TransformedReference> transform(Uuid reference, std::uint32_t width) {
    return service::transform_reference(db(), TransformReference{message(width), reference});
  }
};

// The only reference that shows the default snapshot is transformed. That snapshot is deleted and
// reported, and a Scheduled snapshot under the new key takes its place.
TEST_F(TransformReferenceTest, OnlyUntransformedReferenceRetiresTheDefaultSnapshot) {
  zqlog::Capture log;
  const model::Asset asset = stored_asset("/a.mov");
  stored_snapshot({asset.key, Uuid::nil()});
  const model::Reference reference = stored_reference(asset.key);
  set_clock(kStart + 1);

  const TransformedReference done = value_of(transform(reference.key, 160));
  EXPECT_EQ(done.removed_default_snapshot, (model::SnapshotId{asset.key, Uuid::nil()}));
  EXPECT_EQ(done.asset.date_last_accessed, kStart + 1);
  EXPECT_EQ(done.transformation.width, 160u);
  EXPECT_EQ(transformation_at(done.transformation.key), done.transformation);
  EXPECT_EQ(reference_at(reference.key)->transformation_uuid, done.transformation.key);
  EXPECT_EQ(snapshot_at({asset.key, Uuid::nil()}), std::nullopt);
  const auto snapshot = snapshot_at({asset.key, done.transformation.key});
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->state, SnapshotState::Scheduled);
  EXPECT_TRUE(log.contains(zqlog::Level::Debug, "quorvel::db::service", "Successfully applied transformation"));
}

// A second reference still shows the default pair, so the pair stays and nothing is reported.
TEST_F(TransformReferenceTest, DefaultSnapshotStaysWhileAnotherReferenceShowsIt) {
  const model::Asset asset = stored_asset("/a.mov");
  stored_snapshot({asset.key, Uuid::nil()});
  const model::Reference reference = stored_reference(asset.key);
  stored_reference(asset.key);
  const TransformedReference done = value_of(transform(reference.key, 160));
  EXPECT_EQ(done.removed_default_snapshot, std::nullopt);
  EXPECT_TRUE(snapshot_at({asset.key, Uuid::nil()}).has_value());
}

TEST_F(TransformReferenceTest, TransformedReferenceKeepsItsKeyAndSnapshot) {
  const model::Asset asset = stored_asset("/a.mov");
  const model::Reference reference = stored_reference(asset.key);
  // After this first transform, the copy made below shares the transformation key.
  const TransformedReference first = value_of(transform(reference.key, 160));
  const Uuid key = first.transformation.key;

  model::Snapshot rendered = *snapshot_at({asset.key, key});
  rendered.state = SnapshotState::Finished;
  rendered.url = "/thumbs/t.jpg";
  rendered.num_tries = 2;
  ASSERT_TRUE(gateway::put_snapshot(db(), rendered).has_value());
  // A copy shares the transformation record: transforming it rewrites the shared record.
  const Uuid copy = Uuid::new_v4();
  ASSERT_TRUE(service::duplicate_reference(db(), {reference.key, copy}).has_value());
  set_clock(kStart + 50);

  const TransformedReference second = value_of(transform(copy, 640));
  // Transforming the copy keeps the key, rewrites the record with the new width and clock, and
  // reuses the Finished snapshot unchanged.
  EXPECT_EQ(second.transformation.key, key);
  EXPECT_EQ(second.removed_default_snapshot, std::nullopt);
  EXPECT_EQ(transformation_at(key)->width, 640u);
  // date_created follows the clock of the second transform, since the whole record is replaced
  // under the old key.
  EXPECT_EQ(transformation_at(key)->date_created, kStart + 50);
  const auto kept = snapshot_at({asset.key, key});
  EXPECT_EQ(kept->state, SnapshotState::Finished);
  EXPECT_EQ(kept->url, "/thumbs/t.jpg");
  EXPECT_EQ(kept->num_tries, 2u);
  // The original reference still points at the shared key.
  EXPECT_EQ(reference_at(reference.key)->transformation_uuid, key);
}

TEST_F(TransformReferenceTest, MissingSnapshotOfATransformedReferenceIsRecreated) {
  zqlog::Capture log;
  const model::Asset asset = stored_asset("/a.mov");
  // The reference names a stored transformation whose snapshot was never stored.
  const Uuid key = stored_transformation().key;
  const model::Reference reference = stored_reference(asset.key, key);
  const TransformedReference done = value_of(transform(reference.key, 200));
  EXPECT_EQ(done.transformation.key, key);
  EXPECT_EQ(snapshot_at({asset.key, key})->state, SnapshotState::Scheduled);
  EXPECT_TRUE(log.contains(zqlog::Level::Info, "quorvel::db::service", "Snapshot was not found. Creating a new one."));
}

TEST_F(TransformReferenceTest, MissingReferenceOrAssetFailsAndWritesNothing) {
  zqlog::Capture log;
  const Uuid missing = Uuid::new_v4();
  EXPECT_EQ(transform(missing, 1).error(), Error(errors::SourceReferenceMissing{missing}));
  EXPECT_TRUE(log.contains(zqlog::Level::Debug, "quorvel::db::service", "Reference with uuid was not found"));

  const Uuid gone_asset = Uuid::new_v4();
  // A reference whose asset was never stored fails with AssetMissing; the reference stays and no
  // snapshot is made.
  const model::Reference orphan = stored_reference(gone_asset);
  EXPECT_EQ(transform(orphan.key, 1).error(), Error(errors::AssetMissing{gone_asset}));
  EXPECT_TRUE(log.contains(zqlog::Level::Debug, "quorvel::db::service", "Asset was not found"));
  EXPECT_EQ(reference_at(orphan.key), orphan);
  EXPECT_TRUE(value_of(gateway::scan_snapshots(db())).empty());
}

TEST_F(TransformReferenceTest, TransformingTheSameUntransformedReferenceTwice) {
  const model::Asset asset = stored_asset("/a.mov");
  const model::Reference reference = stored_reference(asset.key);
  const TransformedReference first = value_of(transform(reference.key, 160));
  EXPECT_TRUE(first.removed_default_snapshot.has_value());
  // The second transform takes the transformed road: it keeps the same key, has no default left to
  // retire and still leaves one snapshot.
  const TransformedReference second = value_of(transform(reference.key, 320));
  EXPECT_EQ(second.transformation.key, first.transformation.key);
  EXPECT_EQ(second.removed_default_snapshot, std::nullopt);
  EXPECT_EQ(transformation_at(first.transformation.key)->width, 320u);
  EXPECT_EQ(value_of(gateway::scan_snapshots(db())).size(), 1u);
}

TEST_F(TransformReferenceTest, LogLinesCarryTheirFieldsInOrder) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  zqlog::Capture log;
  const model::Asset asset = stored_asset("/a.mov");
  const Uuid t = stored_transformation().key;
  const model::Reference reference = stored_reference(asset.key, t);  // its snapshot is missing
  const model::Reference orphan = stored_reference(Uuid::new_v4());
  const Uuid missing = Uuid::new_v4();
  ASSERT_TRUE(transform(reference.key, 200).has_value());
  ASSERT_FALSE(transform(orphan.key, 1).has_value());
  ASSERT_FALSE(transform(missing, 1).has_value());

  // The snapshot id as debug_string prints it: the asset and transformation keys in parentheses.
  const std::string id = "(" + asset.key.to_string() + ", " + t.to_string() + ")";
  struct Expected {
    zqlog::Level level;
    const char* message;
    Fields fields;
  };
  // The successful transform logs three lines in order, then the orphan logs its missing asset,
  // then the unknown UUID logs its missing reference.
  const Expected expected[] = {
      {zqlog::Level::Debug, "Transformation Uuid", {{"transformation", t.to_string()}}},
      {zqlog::Level::Info,
       "Snapshot was not found. Creating a new one.",
       {{"reference", reference.key.to_string()}, {"asset", asset.key.to_string()}, {"snapshot", id}}},
      {zqlog::Level::Debug,
       "Successfully applied transformation",
       {{"Reference", reference.key.to_string()},
        {"Asset", asset.key.to_string()},
        {"Transformation", t.to_string()},
        {"Snapshot", id}}},
      {zqlog::Level::Debug,
       "Asset was not found",
       {{"reference", orphan.key.to_string()}, {"asset", orphan.asset_uuid.to_string()}}},
      {zqlog::Level::Debug, "Reference with uuid was not found", {{"reference", missing.to_string()}}},
  };
  std::vector<zqlog::CapturedEvent> events;
  for (const auto& event : log.events()) {
    // Events of other targets are filtered out before the comparison.
    if (event.target == "quorvel::db::service") events.push_back(event);
  }
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].level, expected[i].level) << expected[i].message;
    EXPECT_EQ(events[i].message, expected[i].message);
    EXPECT_EQ(events[i].fields, expected[i].fields) << expected[i].message;
  }
}

TEST_F(TransformReferenceTest, FailedScanOrSnapshotReadKeepsOnlyTheTouchOfTheAsset) {
  // One round per road; each round erases its bad record at the end so that the next round starts
  // clean.
  for (const bool transformed : {false, true}) {
    const model::Asset asset = stored_asset("/a.mov");
    const Uuid t = transformed ? stored_transformation().key : Uuid::nil();
    const model::Reference reference = stored_reference(asset.key, t);
    // The untransformed road fails in its reference scan, the transformed
    // one in its snapshot read.
    const std::string bad_key = transformed ? model::snapshot_key({asset.key, t})
                                            : model::reference_key(Uuid::new_v4());
    // An undecodable record makes the scan or the read fail with a Serialize error.
    put_raw(bad_key, "garbage");
    set_clock(kStart + 12);

    const auto result = transform(reference.key, 640);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().as<errors::Serialize>(), nullptr);
    EXPECT_EQ(asset_at(asset.key)->date_last_accessed, kStart + 12);
    EXPECT_EQ(reference_at(reference.key), reference);
    if (transformed) {
      // The stored transformation keeps its width of 320, so nothing from the batch was written.
      EXPECT_EQ(transformation_at(t)->width, 320u);
    }
    // The bad record is left exactly as it was.
    EXPECT_EQ(raw(bad_key), "garbage");
    erase_raw(bad_key);
  }
}

TEST_F(TransformReferenceTest, NonFiniteNumbersAreRefusedAsUnencodable) {
  const model::Asset asset = stored_asset("/a.mov");
  const model::Reference reference = stored_reference(asset.key);
  zq::data::Transformation bad = message(10);
  // A NaN inset makes the conversion fail before anything is written, so the reference is
  // unchanged.
  bad.insets_top = std::numeric_limits<float>::quiet_NaN();
  const auto result = service::transform_reference(db(), TransformReference{bad, reference.key});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().as<errors::Serialize>(), nullptr);
  EXPECT_EQ(reference_at(reference.key), reference);
}

}  // namespace
}  // namespace quorvel::db
