// Reference states: how the workspace shows the host its media references,
// built from catalogue records.
//
//   reference_state            one reference after a change (Add, a generation)
//   list_reference_states      the full listing after Start / ChangeShowDirectory
//   reference_state_from_maps  one entry of that listing
//   removed_reference_states   after Remove: one `removed` state per reference
//
// Codes of the `failed` arm (model/failure_codes.h): 500 the generation failed
// or the reference has no snapshot record; 502 the snapshot is finished with a
// file but the asset record is missing; 503 the same without a file. The
// builders never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "proto/quorvel.h"
#include "proto/wire.h"
#include "quorvel/db/gateway.h"
#include "quorvel/model/asset.h"
#include "quorvel/model/reference.h"
#include "quorvel/model/snapshot.h"

namespace quorvel::workspace {

using AssetTable = std::unordered_map<model::Uuid, model::Asset>;

// By the snapshot's state: scheduled, failed (500), or ready with the asset's
// media information and the snapshot's file when it has one. The asset is
// used as given.
proto::MediaReferenceState reference_state(const model::Reference& reference,
                                           const model::Snapshot& snapshot, const model::Asset& asset);

// As reference_state, with the asset looked up by `asset_key` only when the
// snapshot is finished; no snapshot gives failed (500).
proto::MediaReferenceState reference_state_from_maps(const model::Uuid& reference_key,
                                                     const model::Snapshot* snapshot, const AssetTable& assets,
                                                     const model::Uuid& asset_key);

// One state per reference, in the order of the references.
std::vector<proto::MediaReferenceState> list_reference_states(std::vector<model::Reference> references,
                                                              std::vector<model::Asset> assets,
                                                              std::vector<model::Snapshot> snapshots);

// The encoded entries of a listing: the body of a StartResponse (or of a
// ChangeShowDirectoryResponse) that carries these states.
zq::wire::Bytes encode_listing(std::vector<proto::MediaReferenceState> states);

// One `removed` state per key, in the set's order.
std::vector<proto::MediaReferenceState> removed_reference_states(db::UuidSet keys);

}  // namespace quorvel::workspace
