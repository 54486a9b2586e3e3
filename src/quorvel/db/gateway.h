// The record store: how catalogue records reach the RocksDB database of a
// workspace. Each record is one key (its type path, ":" and its id) and one
// value (its compact JSON form).
//
// Reads by id or by ready-made key give a record, none for an empty key, or a
// failure. Scans collect the records of one kind in ascending key order: from
// the store's index and reads by key where the index can answer (see
// catalogue_index.h), from the kind's key range where it cannot say which
// records qualify, and by walking the whole database from its first key when
// the store has no index. Writes are single puts or are staged in a write
// batch that an operation writes in one atomic step.
//
// The touch: a record that an operation reads gets the current date in
// date_last_accessed and is written back at once, outside the operation's
// write batch (the records of one list in one write of their own; a record
// that holds the date already is not written again). A failed write-back is
// ignored; the caller goes on with the touched record. Only get_snapshot
// touches by itself; the operations say which other reads touch.
//
// Everything here runs on the database actor's thread; nothing is locked.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quorvel/db/error.h"
#include "quorvel/model/asset.h"
#include "quorvel/model/reference.h"
#include "quorvel/model/snapshot.h"
#include "quorvel/model/transformation.h"
#include "quorvel/db/path_key.h"
#include "quorvel/db/store.h"

namespace quorvel::db {

using UuidSet = std::unordered_set<model::Uuid>;
using SnapshotIdSet = std::unordered_set<model::SnapshotId>;
using PathSetOfPaths = PathSet<std::filesystem::path>;

}  // namespace quorvel::db

namespace quorvel::db::gateway {

using model::Asset;
using model::Reference;
using model::Snapshot;
using model::SnapshotId;
using model::Transformation;
using model::Uuid;

// Direct puts: the key and value computed from the record, written at once.
Result<void> put_asset(Store& store, const Asset& asset);
Result<void> put_transformation(Store& store, const Transformation& transformation);
Result<void> put_snapshot(Store& store, const Snapshot& snapshot);
Result<void> put_reference(Store& store, const Reference& reference);

// Puts into a write batch; an encoding failure appends nothing.
Result<void> batch_put_asset(Batch& batch, const Asset& asset);
Result<void> batch_put_transformation(Batch& batch, const Transformation& transformation);
Result<void> batch_put_snapshot(Batch& batch, const Snapshot& snapshot);
Result<void> batch_put_reference(Batch& batch, const Reference& reference);
void batch_delete(Batch& batch, std::string_view key);
// All entries of the batch take effect together, or none.
Result<void> batch_write(Store& store, Batch& batch);

// Reads by id. get_snapshot touches the snapshot it finds.
Result<std::optional<Asset>> get_asset(Store& store, const Uuid& key);
Result<std::optional<Reference>> get_reference(Store& store, const Uuid& key);
Result<std::optional<Snapshot>> get_snapshot(Store& store, const SnapshotId& id);

// Reads by ready-made key, and their list forms: one entry per key in key
// order (duplicates give duplicates), the first failure failing the whole
// list. None of them touches.
Result<std::optional<Transformation>> get_transformation_by_key(Store& store, std::string_view key);
Result<std::vector<std::optional<Reference>>> get_references_by_key(Store& store,
                                                                   std::span<const std::string> keys);
Result<std::vector<std::optional<Asset>>> get_assets_by_key(Store& store, std::span<const std::string> keys);
Result<std::vector<std::optional<Transformation>>> get_transformations_by_key(Store& store,
                                                                              std::span<const std::string> keys);

// The records under the keys, the present ones only, in key order given; a
// failed read is not logged (these reads stand in for a walk).
Result<std::vector<Asset>> read_assets(Store& store, const std::vector<std::string>& keys);
Result<std::vector<Snapshot>> read_snapshots(Store& store, const std::vector<std::string>& keys);

// Scans of the whole database. A key that is not valid UTF-8 anywhere fails
// every scan (InvalidKey); a value of the scanned kind that does not decode
// fails it (Serialize). None of them touches.
Result<std::vector<Reference>> scan_references(Store& store);
Result<std::vector<Asset>> scan_assets(Store& store);
Result<std::vector<Snapshot>> scan_snapshots(Store& store);
// The assets whose url equals `path` by component-wise path equality.
Result<std::vector<Asset>> scan_assets_with_path(Store& store, const std::filesystem::path& path);
// The snapshots whose asset_uuid is in `assets`.
Result<std::vector<Snapshot>> scan_snapshots_of_assets(Store& store, const UuidSet& assets);
Result<std::vector<Reference>> scan_references_of_assets(Store& store, const UuidSet& assets);
Result<std::vector<Reference>> scan_references_of_snapshots(Store& store, const SnapshotIdSet& snapshots);
Result<std::vector<Reference>> scan_references_of_snapshot(Store& store, const SnapshotId& snapshot);

// The touch. Fails only when the clock cannot be read (TimeWentBackwards).
Result<void> touch(Store& store, Asset& asset);
Result<void> touch(Store& store, Snapshot& snapshot);
Result<void> touch(Store& store, Transformation& transformation);
// Touches the present entries in list order; empty entries stay in place.
Result<void> touch_assets(Store& store, std::vector<std::optional<Asset>>& assets);
Result<void> touch_transformations(Store& store, std::vector<std::optional<Transformation>>& transformations);
// Touches every record of a scanned list, in list order.
Result<void> touch_each(Store& store, std::vector<Asset>& assets);
Result<void> touch_each(Store& store, std::vector<Snapshot>& snapshots);

// Set operations of the catalogue operations.
UuidSet distinct_uuids(std::span<const Uuid> uuids);
UuidSet reference_keys(std::span<const Reference> references);
void add_reference_keys(std::span<const Reference> references, UuidSet& into);
UuidSet difference(const UuidSet& a, const UuidSet& b);
PathSetOfPaths asset_paths(std::span<const std::optional<Asset>> assets);
SnapshotIdSet snapshot_ids(std::span<const Snapshot> snapshots);

}  // namespace quorvel::db::gateway
