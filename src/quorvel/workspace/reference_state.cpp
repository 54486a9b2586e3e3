/*
 * Turns catalogue records into the per-reference states sent to clients: scheduled, failed with a
 * code, ready with the asset's media info and an optional thumbnail, or removed. reference_state
 * works from one reference's own snapshot and asset. list_reference_states indexes assets and
 * snapshots by key and resolves each reference through reference_state_from_maps, which also
 * reports a missing snapshot or asset as a failure. encode_listing wraps the states in a
 * StartResponse.
 */
#include "quorvel/workspace/reference_state.h"

#include <utility>

#include "quorvel/model/conversions.h"
#include "quorvel/model/failure_codes.h"

namespace quorvel::workspace {

namespace {

using model::kAssetMissingWithoutThumbnail;
using model::kAssetMissingWithThumbnail;
using model::kGenerationFailed;
using model::SnapshotState;

proto::MediaReferenceState failed(const model::Uuid& key, std::int32_t code) {
  return proto::MediaReferenceState{key.to_string(), proto::SnapshotFailed{code}};
}

proto::MediaReferenceState ready(const model::Uuid& key, const model::Snapshot& snapshot,
                                 const model::Asset& asset) {
  proto::SnapshotReady arm;
  arm.metadata = model::asset_media_info(asset);
  // A finished snapshot without a URL is still ready, only without a thumbnail.
  if (snapshot.url) arm.thumbnail = proto::Thumbnail{*snapshot.url};
  return proto::MediaReferenceState{key.to_string(), std::move(arm)};
}

}  // namespace

proto::MediaReferenceState reference_state(const model::Reference& reference,
                                           const model::Snapshot& snapshot, const model::Asset& asset) {
  // Only Finished leaves the switch and builds the ready state after it.
  switch (snapshot.state) {
    case SnapshotState::Scheduled:
      return proto::MediaReferenceState{reference.key.to_string(), proto::SnapshotScheduled{}};
    case SnapshotState::Failed:
      return failed(reference.key, kGenerationFailed);
    case SnapshotState::Finished:
      break;
  }
  return ready(reference.key, snapshot, asset);
}

proto::MediaReferenceState reference_state_from_maps(const model::Uuid& reference_key,
                                                     const model::Snapshot* snapshot, const AssetTable& assets,
                                                     const model::Uuid& asset_key) {
  // A reference whose snapshot record is absent is reported with the same code as a failed
  // generation.
  if (snapshot == nullptr) return failed(reference_key, kGenerationFailed);
  switch (snapshot->state) {
    case SnapshotState::Scheduled:
      return proto::MediaReferenceState{reference_key.to_string(), proto::SnapshotScheduled{}};
    case SnapshotState::Failed:
      return failed(reference_key, kGenerationFailed);
    case SnapshotState::Finished:
      break;
  }
  auto asset = assets.find(asset_key);
  // A finished snapshot whose asset record is gone fails with a code that tells whether a
  // thumbnail exists.
  if (asset == assets.end())
    return failed(reference_key, snapshot->url ? kAssetMissingWithThumbnail : kAssetMissingWithoutThumbnail);
  return ready(reference_key, *snapshot, asset->second);
}

// The records are taken by value so they can be moved into the lookup tables; the result keeps the
// order of references, one state each.
std::vector<proto::MediaReferenceState> list_reference_states(std::vector<model::Reference> references,
                                                              std::vector<model::Asset> assets,
                                                              std::vector<model::Snapshot> snapshots) {
  // A later record with the same key replaces an earlier one.
  AssetTable asset_table;
  asset_table.reserve(assets.size());
  for (auto& asset : assets) asset_table.insert_or_assign(asset.key, std::move(asset));
  std::unordered_map<model::SnapshotId, model::Snapshot> snapshot_table;
  snapshot_table.reserve(snapshots.size());
  for (auto& snapshot : snapshots) snapshot_table.insert_or_assign(snapshot.id(), std::move(snapshot));

  std::vector<proto::MediaReferenceState> states;
  states.reserve(references.size());
  for (const auto& reference : references) {
    auto snapshot = snapshot_table.find(reference.snapshot_id());
    // A reference with no matching snapshot is passed on as nullptr, which
    // reference_state_from_maps turns into a failure.
    const model::Snapshot* found = snapshot == snapshot_table.end() ? nullptr : &snapshot->second;
    states.push_back(reference_state_from_maps(reference.key, found, asset_table, reference.asset_uuid));
  }
  return states;
}

zq::wire::Bytes encode_listing(std::vector<proto::MediaReferenceState> states) {
  return zq::wire::encode(proto::StartResponse{std::move(states)});
}

// Each removed key becomes a ReferenceRemoved state, in the set's iteration order.
std::vector<proto::MediaReferenceState> removed_reference_states(db::UuidSet keys) {
  std::vector<proto::MediaReferenceState> states;
  states.reserve(keys.size());
  for (const auto& key : keys) states.push_back(proto::MediaReferenceState{key.to_string(), proto::ReferenceRemoved{}});
  return states;
}

}  // namespace quorvel::workspace
