#include "quorvel/workspace/reference_state.h"

#include <utility>

#include "quorvel/db/models/conversions.h"

namespace quorvel::workspace {

namespace {

using db::models::SnapshotState;

proto::MediaReferenceState failed(const db::models::Uuid& key, std::int32_t code) {
  return proto::MediaReferenceState{key.to_string(), proto::SnapshotFailed{code}};
}

proto::MediaReferenceState ready(const db::models::Uuid& key, const db::models::Snapshot& snapshot,
                                 const db::models::Asset& asset) {
  proto::SnapshotReady arm;
  arm.metadata = db::models::asset_media_info(asset);
  if (snapshot.url) arm.thumbnail = proto::Thumbnail{*snapshot.url};
  return proto::MediaReferenceState{key.to_string(), std::move(arm)};
}

}  // namespace

proto::MediaReferenceState reference_state(const db::models::Reference& reference,
                                           const db::models::Snapshot& snapshot, const db::models::Asset& asset) {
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

proto::MediaReferenceState reference_state_from_maps(const db::models::Uuid& reference_key,
                                                     const db::models::Snapshot* snapshot, const AssetTable& assets,
                                                     const db::models::Uuid& asset_key) {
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
  if (asset == assets.end())
    return failed(reference_key, snapshot->url ? kAssetMissingWithThumbnail : kAssetMissingWithoutThumbnail);
  return ready(reference_key, *snapshot, asset->second);
}

std::vector<proto::MediaReferenceState> list_reference_states(std::vector<db::models::Reference> references,
                                                              std::vector<db::models::Asset> assets,
                                                              std::vector<db::models::Snapshot> snapshots) {
  // A later record with the same key replaces an earlier one.
  AssetTable asset_table;
  asset_table.reserve(assets.size());
  for (auto& asset : assets) asset_table.insert_or_assign(asset.key, std::move(asset));
  std::unordered_map<db::models::SnapshotId, db::models::Snapshot> snapshot_table;
  snapshot_table.reserve(snapshots.size());
  for (auto& snapshot : snapshots) snapshot_table.insert_or_assign(snapshot.id(), std::move(snapshot));

  std::vector<proto::MediaReferenceState> states;
  states.reserve(references.size());
  for (const auto& reference : references) {
    auto snapshot = snapshot_table.find(reference.snapshot_id());
    const db::models::Snapshot* found = snapshot == snapshot_table.end() ? nullptr : &snapshot->second;
    states.push_back(reference_state_from_maps(reference.key, found, asset_table, reference.asset_uuid));
  }
  return states;
}

zq::wire::Bytes encode_listing(std::vector<proto::MediaReferenceState> states) {
  return zq::wire::encode(proto::StartResponse{std::move(states)});
}

std::vector<proto::MediaReferenceState> removed_reference_states(db::UuidSet keys) {
  std::vector<proto::MediaReferenceState> states;
  states.reserve(keys.size());
  for (const auto& key : keys) states.push_back(proto::MediaReferenceState{key.to_string(), proto::ReferenceRemoved{}});
  return states;
}

}  // namespace quorvel::workspace
