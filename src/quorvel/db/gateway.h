// The record store: how catalogue records reach the RocksDB database of a
// workspace. Each record is one key (its type path, ":" and its id) and one
// value (its compact JSON form).
//
// Reads by id or by ready-made key give a record, none for an empty key, or a
// failure. Scans walk the whole database from its first key and collect the
// records of one kind in ascending key order. Writes are single puts or are
// staged in a write batch that an operation writes in one atomic step.
//
// The touch: a record that an operation reads gets the current date in
// date_last_accessed and is written back at once by a put of its own. A failed
// write-back is ignored; the caller goes on with the touched record. Only
// get_snapshot touches by itself; the operations say which other reads touch.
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

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include "quorvel/db/error.h"
#include "quorvel/db/models/asset.h"
#include "quorvel/db/models/reference.h"
#include "quorvel/db/models/snapshot.h"
#include "quorvel/db/models/transformation.h"
#include "quorvel/db/path_key.h"

namespace quorvel::db {

using UuidSet = std::unordered_set<models::Uuid>;
using SnapshotIdSet = std::unordered_set<models::SnapshotId>;
using PathSetOfPaths = PathSet<std::filesystem::path>;

}  // namespace quorvel::db

namespace quorvel::db::gateway {

using models::Asset;
using models::Reference;
using models::Snapshot;
using models::SnapshotId;
using models::Transformation;
using models::Uuid;

// Direct puts: the key and value computed from the record, written at once.
Result<void> put_asset(rocksdb::DB& db, const Asset& asset);
Result<void> put_transformation(rocksdb::DB& db, const Transformation& transformation);
Result<void> put_snapshot(rocksdb::DB& db, const Snapshot& snapshot);
Result<void> put_reference(rocksdb::DB& db, const Reference& reference);

// Puts into a write batch; an encoding failure appends nothing.
Result<void> batch_put_asset(rocksdb::WriteBatch& batch, const Asset& asset);
Result<void> batch_put_transformation(rocksdb::WriteBatch& batch, const Transformation& transformation);
Result<void> batch_put_snapshot(rocksdb::WriteBatch& batch, const Snapshot& snapshot);
Result<void> batch_put_reference(rocksdb::WriteBatch& batch, const Reference& reference);
void batch_delete(rocksdb::WriteBatch& batch, std::string_view key);
// All entries of the batch take effect together, or none.
Result<void> batch_write(rocksdb::DB& db, rocksdb::WriteBatch& batch);

// Reads by id. get_snapshot touches the snapshot it finds.
Result<std::optional<Asset>> get_asset(rocksdb::DB& db, const Uuid& key);
Result<std::optional<Reference>> get_reference(rocksdb::DB& db, const Uuid& key);
Result<std::optional<Snapshot>> get_snapshot(rocksdb::DB& db, const SnapshotId& id);

// Reads by ready-made key, and their list forms: one entry per key in key
// order (duplicates give duplicates), the first failure failing the whole
// list. None of them touches.
Result<std::optional<Reference>> get_reference_by_key(rocksdb::DB& db, std::string_view key);
Result<std::optional<Asset>> get_asset_by_key(rocksdb::DB& db, std::string_view key);
Result<std::optional<Transformation>> get_transformation_by_key(rocksdb::DB& db, std::string_view key);
Result<std::vector<std::optional<Reference>>> get_references_by_key(rocksdb::DB& db,
                                                                   std::span<const std::string> keys);
Result<std::vector<std::optional<Asset>>> get_assets_by_key(rocksdb::DB& db, std::span<const std::string> keys);
Result<std::vector<std::optional<Transformation>>> get_transformations_by_key(rocksdb::DB& db,
                                                                              std::span<const std::string> keys);

// Scans of the whole database. A key that is not valid UTF-8 anywhere fails
// every scan (InvalidKey); a value of the scanned kind that does not decode
// fails it (Serialize). None of them touches.
Result<std::vector<Reference>> scan_references(rocksdb::DB& db);
Result<std::vector<Asset>> scan_assets(rocksdb::DB& db);
Result<std::vector<Snapshot>> scan_snapshots(rocksdb::DB& db);
// The assets whose url equals `path` by component-wise path equality.
Result<std::vector<Asset>> scan_assets_with_path(rocksdb::DB& db, const std::filesystem::path& path);
// The snapshots whose asset_uuid is in `assets`.
Result<std::vector<Snapshot>> scan_snapshots_of_assets(rocksdb::DB& db, const UuidSet& assets);
Result<std::vector<Reference>> scan_references_of_assets(rocksdb::DB& db, const UuidSet& assets);
Result<std::vector<Reference>> scan_references_of_snapshots(rocksdb::DB& db, const SnapshotIdSet& snapshots);
Result<std::vector<Reference>> scan_references_of_snapshot(rocksdb::DB& db, const SnapshotId& snapshot);

// The touch. Fails only when the clock cannot be read (TimeWentBackwards).
Result<void> touch(rocksdb::DB& db, Asset& asset);
Result<void> touch(rocksdb::DB& db, Snapshot& snapshot);
Result<void> touch(rocksdb::DB& db, Transformation& transformation);
// Touches the present entries in list order; empty entries stay in place.
Result<void> touch_assets(rocksdb::DB& db, std::vector<std::optional<Asset>>& assets);
Result<void> touch_transformations(rocksdb::DB& db, std::vector<std::optional<Transformation>>& transformations);
// Touches every record of a scanned list, in list order.
Result<void> touch_each(rocksdb::DB& db, std::vector<Asset>& assets);
Result<void> touch_each(rocksdb::DB& db, std::vector<Snapshot>& snapshots);

// Set operations of the catalogue operations.
UuidSet distinct_uuids(std::span<const Uuid> uuids);
UuidSet reference_keys(std::span<const Reference> references);
void add_reference_keys(std::span<const Reference> references, UuidSet& into);
UuidSet difference(const UuidSet& a, const UuidSet& b);
void union_into(UuidSet& into, const UuidSet& other);
PathSetOfPaths asset_paths(std::span<const std::optional<Asset>> assets);
SnapshotIdSet snapshot_ids(std::span<const Snapshot> snapshots);

}  // namespace quorvel::db::gateway
