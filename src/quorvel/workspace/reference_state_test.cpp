/*
 * Checks the reference-state builders against a table of catalogue situations, and the listing
 * encoder against the catalogue's own entry writer. Small factories build one asset, a snapshot in
 * a chosen state, and the three expected arms: failed with a code, scheduled, and ready with the
 * asset's media information and an optional thumbnail. The table test feeds each case to
 * list_reference_states with a single reference. Where all three records exist, it cross-checks
 * reference_state. It also compares encode_listing's bytes with db::listing::append_entry,
 * entry_size and projected_entry_size. Further tests cover the given asset, empty input, order and
 * shared snapshots, transformed references, and removed states.
 */
#include "quorvel/workspace/reference_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel/db/listing.h"
#include "quorvel/model/conversions.h"
#include "quorvel/model/failure_codes.h"

namespace quorvel::workspace {
namespace {

using model::Asset;
using model::MediaType;
using model::Reference;
using model::Snapshot;
using model::SnapshotState;
using model::Uuid;

// The text must parse, because the parse result is dereferenced directly.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// The asset key every default record shares: asset() uses it as its key and snapshot() stamps it
// as asset_uuid, so the reference, snapshot and asset all match.
const Uuid kAsset = uuid("00000000-0000-4000-8000-00000000000a");
const Uuid kRef1 = uuid("00000000-0000-4000-8000-000000000001");
const Uuid kRef2 = uuid("00000000-0000-4000-8000-000000000002");

// The fields are fixed, so ready states built from two calls compare equal.
Asset asset(const Uuid& key = kAsset) {
  Asset a;
  a.key = key;
  a.url = "/show/Media/Assets/clip.mov";
  a.width = 1920;
  a.height = 1080;
  a.media_type = MediaType::Video;
  return a;
}

// The transformation key is left as constructed, so this snapshot matches references with a nil
// transformation; tries becomes num_tries.
Snapshot snapshot(SnapshotState state, std::optional<std::string> url, std::uint8_t tries = 0) {
  Snapshot s;
  s.asset_uuid = kAsset;
  s.state = state;
  s.url = std::move(url);
  s.num_tries = tries;
  return s;
}

proto::MediaReferenceState failed(const Uuid& key, std::int32_t code) {
  return {key.to_string(), proto::SnapshotFailed{code}};
}
proto::MediaReferenceState scheduled(const Uuid& key) { return {key.to_string(), proto::SnapshotScheduled{}}; }
// A thumbnail is set only when one is given, so nullopt (audio, no file) and an empty string give
// different expected states.
proto::MediaReferenceState ready(const Uuid& key, const Asset& a, std::optional<std::string> thumbnail) {
  proto::SnapshotReady arm;
  arm.metadata = model::asset_media_info(a);
  if (thumbnail) arm.thumbnail = proto::Thumbnail{*thumbnail};
  return {key.to_string(), arm};
}

struct Case {
  const char* name;
  std::optional<Snapshot> snapshot;  // none: the reference has no snapshot record
  // When false, the asset table handed to the builders is empty.
  bool asset_stored;
  proto::MediaReferenceState expected;
};

TEST(ReferenceStateTest, ListingTable) {
  // The failed arm's codes, which both builders write.
  EXPECT_EQ(model::kGenerationFailed, 500);
  EXPECT_EQ(model::kAssetMissingWithThumbnail, 502);
  EXPECT_EQ(model::kAssetMissingWithoutThumbnail, 503);

  // A Failed snapshot gives 500 even with four tries and an old file, and Scheduled ignores a
  // missing asset. Only Finished consults the asset table, choosing 502 or 503 by whether the
  // snapshot has a url.
  const Case cases[] = {
      {"finished with a file", snapshot(SnapshotState::Finished, "/thumbs/a.jpg"), true,
       ready(kRef1, asset(), "/thumbs/a.jpg")},
      {"finished without a file (audio)", snapshot(SnapshotState::Finished, std::nullopt), true,
       ready(kRef1, asset(), std::nullopt)},
      {"finished with a file, asset missing", snapshot(SnapshotState::Finished, "/thumbs/a.jpg"), false,
       failed(kRef1, 502)},
      {"finished without a file, asset missing", snapshot(SnapshotState::Finished, std::nullopt), false,
       failed(kRef1, 503)},
      {"scheduled, asset missing", snapshot(SnapshotState::Scheduled, std::nullopt), false, scheduled(kRef1)},
      {"scheduled", snapshot(SnapshotState::Scheduled, std::nullopt), true, scheduled(kRef1)},
      {"failed once", snapshot(SnapshotState::Failed, std::nullopt, 1), true, failed(kRef1, 500)},
      {"failed four times, with an old file", snapshot(SnapshotState::Failed, "/thumbs/a.jpg", 4), true,
       failed(kRef1, 500)},
      {"no snapshot record", std::nullopt, true, failed(kRef1, 500)},
      {"finished with a long path", snapshot(SnapshotState::Finished, std::string(300, 'p')), true,
       ready(kRef1, asset(), std::string(300, 'p'))},
      {"finished with an empty path", snapshot(SnapshotState::Finished, std::string()), true,
       ready(kRef1, asset(), std::string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Asset> assets;
    if (c.asset_stored) assets.push_back(asset());
    std::vector<Snapshot> snapshots;
    if (c.snapshot) snapshots.push_back(*c.snapshot);
    // One reference with a nil transformation, so the listing holds exactly one entry.
    const auto listed = list_reference_states({Reference{kRef1, kAsset, Uuid::nil()}}, assets, snapshots);
    EXPECT_EQ(listed, std::vector<proto::MediaReferenceState>{c.expected});

    // The single builder agrees wherever it has all three records.
    if (c.snapshot && c.asset_stored) {
      // reference_state takes all three records by reference, so the cases without a snapshot or
      // without an asset are skipped.
      EXPECT_EQ(reference_state(Reference{kRef1, kAsset, Uuid::nil()}, *c.snapshot, asset()), c.expected);
    }

    // The catalogue writes and weighs the same entry from its index, and
    // never projects less.
    std::optional<db::listing::SnapshotShape> shape;
    if (c.snapshot) shape = db::listing::SnapshotShape::of(*c.snapshot);
    std::optional<db::listing::AssetShape> asset_shape;
    if (c.asset_stored) asset_shape = db::listing::AssetShape::of(asset());
    // A null pointer stands for a missing record, as in the listing given to the builders.
    const auto* s = shape ? &*shape : nullptr;
    const auto* a = asset_shape ? &*asset_shape : nullptr;
    zq::wire::Bytes entry;
    db::listing::append_entry(entry, kRef1, s, a);
    // The index entry must match the encoded listing byte for byte, and entry_size must predict it
    // exactly. The projection may overcount but never undercount, including for the 300-character
    // path.
    EXPECT_EQ(entry, encode_listing(listed));
    EXPECT_EQ(db::listing::entry_size(s, a), entry.size());
    EXPECT_GE(db::listing::projected_entry_size(s, a, 120), entry.size());
  }
}

TEST(ReferenceStateTest, ReferenceStateUsesTheAssetAsGiven) {
  // The asset's key differs from the reference's asset key, yet its fields appear in the ready
  // state: no lookup by key happens.
  Asset other = asset(uuid("00000000-0000-4000-8000-0000000000bb"));
  other.title = "Other";
  const auto state = reference_state(Reference{kRef1, kAsset, Uuid::nil()},
                                     snapshot(SnapshotState::Finished, "/t.jpg"), other);
  EXPECT_EQ(state, ready(kRef1, other, "/t.jpg"));
}

TEST(ReferenceStateTest, EmptyCatalogueListsNothing) {
  // With no references the listing is empty, even when assets and snapshots exist.
  EXPECT_TRUE(list_reference_states({}, {asset()}, {snapshot(SnapshotState::Finished, "/t.jpg")}).empty());
  EXPECT_TRUE(removed_reference_states({}).empty());
}

TEST(ReferenceStateTest, ListingFollowsTheReferencesAndSharesSnapshots) {
  const Snapshot shared = snapshot(SnapshotState::Finished, "/t.jpg");
  // Both references point at one untransformed snapshot. The output follows reference order
  // (kRef2, then kRef1), not key order.
  const auto listed = list_reference_states({Reference{kRef2, kAsset, Uuid::nil()}, Reference{kRef1, kAsset, Uuid::nil()}},
                                            {asset()}, {shared});
  EXPECT_EQ(listed, (std::vector<proto::MediaReferenceState>{ready(kRef2, asset(), "/t.jpg"),
                                                             ready(kRef1, asset(), "/t.jpg")}));
}

TEST(ReferenceStateTest, TransformedReferencesFindTheirOwnSnapshot) {
  const Uuid transformation = uuid("00000000-0000-4000-8000-0000000000cc");
  Snapshot transformed = snapshot(SnapshotState::Failed, std::nullopt);
  transformed.transformation_uuid = transformation;
  // Snapshots match on asset and transformation: kRef2 gets the failed transformed snapshot, and
  // kRef1 gets the scheduled untransformed one.
  const auto listed = list_reference_states(
      {Reference{kRef1, kAsset, Uuid::nil()}, Reference{kRef2, kAsset, transformation}}, {asset()},
      {snapshot(SnapshotState::Scheduled, std::nullopt), transformed});
  EXPECT_EQ(listed, (std::vector<proto::MediaReferenceState>{scheduled(kRef1), failed(kRef2, 500)}));
}

TEST(ReferenceStateTest, RemovedStatesOnePerKey) {
  auto removed = removed_reference_states({kRef1, kRef2});
  ASSERT_EQ(removed.size(), 2u);
  std::vector<std::string> uuids;
  for (const auto& state : removed) {
    EXPECT_TRUE(std::holds_alternative<proto::ReferenceRemoved>(state.state));
    uuids.push_back(state.uuid);
  }
  // Sorted, because the test does not rely on the set's iteration order.
  std::sort(uuids.begin(), uuids.end());
  EXPECT_EQ(uuids, (std::vector<std::string>{kRef1.to_string(), kRef2.to_string()}));
}

}  // namespace
}  // namespace quorvel::workspace
