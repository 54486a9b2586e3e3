/*
 * Tests the key helpers of each record kind and SnapshotId's texts. A key is the type path, a
 * colon and the id text, and the list forms keep input order and duplicates. SnapshotId must give
 * a 73-character plain text, a parenthesized debug text, and equality and hashing that tell
 * swapped pairs apart.
 */
#include "quorvel/model/record_key.h"

#include <unordered_set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvel/model/asset.h"
#include "quorvel/model/reference.h"
#include "quorvel/model/snapshot.h"
#include "quorvel/model/transformation.h"

namespace quorvel::model {
namespace {

// Two distinct fixed UUIDs; swapping them shows that order within a SnapshotId matters.
const Uuid kA = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kB = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

TEST(RecordKey, IsTheTypePathAColonAndTheId) {
  EXPECT_EQ(asset_key(kA), "quorvel::db::models::asset::Asset:11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(transformation_key(kA),
            "quorvel::db::models::transformation::Transformation:11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(reference_key(kA), "quorvel::db::models::reference::Reference:11111111-2222-4333-8444-555555555555");
  // A snapshot key ends in the SnapshotId text, asset and transformation joined by a hyphen, not
  // in a single UUID.
  EXPECT_EQ(snapshot_key(SnapshotId{kA, Uuid::nil()}),
            "quorvel::db::models::snapshot::Snapshot:11111111-2222-4333-8444-555555555555-"
            "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(record_key_prefix(Asset::kTypePath), "quorvel::db::models::asset::Asset:");

  Asset asset;
  asset.key = kB;
  EXPECT_EQ(record_key(asset), asset_key(kB));
  // A reference's record key uses its own key, not asset_uuid.
  Reference reference{kA, kB, Uuid::nil()};
  EXPECT_EQ(record_key(reference), reference_key(kA));
  Snapshot snapshot;
  snapshot.asset_uuid = kA;
  snapshot.transformation_uuid = kB;
  EXPECT_EQ(record_key(snapshot), snapshot_key(SnapshotId{kA, kB}));
}

TEST(RecordKey, ListFormsKeepOrderAndDuplicates) {
  // kB appears twice to check that duplicates are kept, not merged.
  const Uuid ids[] = {kB, kA, kB};
  const auto keys = asset_keys(ids);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], asset_key(kB));
  EXPECT_EQ(keys[1], asset_key(kA));
  EXPECT_EQ(keys[2], asset_key(kB));
  EXPECT_EQ(reference_keys(ids)[1], reference_key(kA));
  EXPECT_EQ(transformation_keys(ids)[2], transformation_key(kB));
  // An empty id list gives an empty key list.
  EXPECT_TRUE(asset_keys({}).empty());
}

TEST(SnapshotId, TextDebugFormEqualityAndHash) {
  const SnapshotId id{kA, kB};
  EXPECT_EQ(id.to_string(), "11111111-2222-4333-8444-555555555555-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  // 36 + 1 + 36 characters.
  EXPECT_EQ(id.to_string().size(), 73u);
  EXPECT_EQ(id.debug_string(), "(11111111-2222-4333-8444-555555555555, aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee)");
  EXPECT_EQ(fmt::format("{}", id), id.debug_string());
  // Inserting id twice plus its swapped pair leaves two entries: equal ids collide, swapped ones
  // do not.
  std::unordered_set<SnapshotId> set{id, SnapshotId{kB, kA}, id};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(id, (SnapshotId{kB, kA}));
}

TEST(Reference, DebugFormWritesAllThreeUuids) {
  const Reference reference{kA, kB, Uuid::nil()};
  EXPECT_EQ(reference.debug_string(),
            "Reference { key: 11111111-2222-4333-8444-555555555555, asset_uuid: aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee, "
            "transformation_uuid: 00000000-0000-0000-0000-000000000000 }");
  EXPECT_EQ(fmt::format("{}", reference), reference.debug_string());
}

}  // namespace
}  // namespace quorvel::model
