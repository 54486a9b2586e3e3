#include "quorvel/db/gateway.h"

#include <memory>

#include "quorvel/db/text_forms.h"

namespace quorvel::db::gateway {

namespace {

// What the store needs to know of each record kind.
template <typename R>
struct Kind;

template <>
struct Kind<Asset> {
  static auto decode(std::string_view json) { return models::asset_from_json(json); }
};
template <>
struct Kind<Transformation> {
  static auto decode(std::string_view json) { return models::transformation_from_json(json); }
};
template <>
struct Kind<Snapshot> {
  static auto decode(std::string_view json) { return models::snapshot_from_json(json); }
};
template <>
struct Kind<Reference> {
  static auto decode(std::string_view json) { return models::reference_from_json(json); }
};

Error serialize_error(models::JsonError error) { return errors::Serialize{std::move(error)}; }
Error store_failure(StoreError error) { return errors::RocksDB{std::move(error)}; }

template <typename R>
Result<void> put_record(rocksdb::DB& db, const R& record) {
  auto value = models::to_json(record);
  if (!value) return std::unexpected(serialize_error(std::move(value.error())));
  if (auto put = put_value(db, models::record_key(record), *value); !put) {
    return std::unexpected(store_failure(std::move(put.error())));
  }
  return {};
}

template <typename R>
Result<void> batch_put_record(rocksdb::WriteBatch& batch, const R& record) {
  auto value = models::to_json(record);
  if (!value) return std::unexpected(serialize_error(std::move(value.error())));
  const std::string key = models::record_key(record);
  const rocksdb::Status status = batch.Put(slice(key), slice(*value));
  if (!status.ok()) return std::unexpected(store_failure(store_error(status)));
  return {};
}

template <typename R>
Result<std::optional<R>> get_record(rocksdb::DB& db, std::string_view key) {
  auto value = read_value(db, key);
  if (!value) return std::unexpected(store_failure(std::move(value.error())));
  if (!value->has_value()) return std::optional<R>();
  auto record = Kind<R>::decode(**value);
  if (!record) return std::unexpected(serialize_error(std::move(record.error())));
  return std::optional<R>(std::move(*record));
}

template <typename R>
Result<std::vector<std::optional<R>>> get_records(rocksdb::DB& db, std::span<const std::string> keys) {
  std::vector<std::optional<R>> records;
  records.reserve(keys.size());
  for (const std::string& key : keys) {
    auto record = get_record<R>(db, key);
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

// Walks the whole database and collects the records of kind R that `keep`
// accepts, in key order.
template <typename R, typename Keep>
Result<std::vector<R>> scan_records(rocksdb::DB& db, Keep keep) {
  const std::string_view type_path = R::kTypePath;
  std::vector<R> records;
  std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const rocksdb::Slice key = it->key();
    const std::string_view key_bytes(key.data(), key.size());
    if (auto bad = check_utf8(key_bytes)) return std::unexpected(Error(errors::InvalidKey{*bad}));
    if (!key_bytes.starts_with(type_path)) continue;
    const rocksdb::Slice value = it->value();
    auto record = Kind<R>::decode(std::string_view(value.data(), value.size()));
    if (!record) return std::unexpected(serialize_error(std::move(record.error())));
    if (keep(*record)) records.push_back(std::move(*record));
  }
  if (!it->status().ok()) return std::unexpected(store_failure(store_error(it->status())));
  return records;
}

template <typename R>
Result<void> touch_record(rocksdb::DB& db, R& record) {
  const auto date = models::now();
  if (!date) return std::unexpected(Error(errors::TimeWentBackwards{}));
  record.date_last_accessed = *date;
  // A failed write-back leaves the stored date as it was; the caller goes on
  // with the touched record all the same.
  (void)put_record(db, record);
  return {};
}

template <typename R>
Result<void> touch_all(rocksdb::DB& db, std::vector<std::optional<R>>& records) {
  for (std::optional<R>& record : records) {
    if (!record) continue;
    if (auto touched = touch_record(db, *record); !touched) return touched;
  }
  return {};
}

template <typename R>
Result<void> touch_all(rocksdb::DB& db, std::vector<R>& records) {
  for (R& record : records) {
    if (auto touched = touch_record(db, record); !touched) return touched;
  }
  return {};
}

constexpr auto keep_all = [](const auto&) { return true; };

}  // namespace

Result<void> put_asset(rocksdb::DB& db, const Asset& asset) { return put_record(db, asset); }
Result<void> put_transformation(rocksdb::DB& db, const Transformation& transformation) {
  return put_record(db, transformation);
}
Result<void> put_snapshot(rocksdb::DB& db, const Snapshot& snapshot) { return put_record(db, snapshot); }
Result<void> put_reference(rocksdb::DB& db, const Reference& reference) { return put_record(db, reference); }

Result<void> batch_put_asset(rocksdb::WriteBatch& batch, const Asset& asset) { return batch_put_record(batch, asset); }
Result<void> batch_put_transformation(rocksdb::WriteBatch& batch, const Transformation& transformation) {
  return batch_put_record(batch, transformation);
}
Result<void> batch_put_snapshot(rocksdb::WriteBatch& batch, const Snapshot& snapshot) {
  return batch_put_record(batch, snapshot);
}
Result<void> batch_put_reference(rocksdb::WriteBatch& batch, const Reference& reference) {
  return batch_put_record(batch, reference);
}

void batch_delete(rocksdb::WriteBatch& batch, std::string_view key) { (void)batch.Delete(slice(key)); }

Result<void> batch_write(rocksdb::DB& db, rocksdb::WriteBatch& batch) {
  if (auto written = write_batch(db, batch); !written) return std::unexpected(store_failure(std::move(written.error())));
  return {};
}

Result<std::optional<Asset>> get_asset(rocksdb::DB& db, const Uuid& key) {
  return get_record<Asset>(db, models::asset_key(key));
}
Result<std::optional<Reference>> get_reference(rocksdb::DB& db, const Uuid& key) {
  return get_record<Reference>(db, models::reference_key(key));
}
Result<std::optional<Snapshot>> get_snapshot(rocksdb::DB& db, const SnapshotId& id) {
  auto snapshot = get_record<Snapshot>(db, models::snapshot_key(id));
  if (snapshot && snapshot->has_value()) {
    if (auto touched = touch_record(db, **snapshot); !touched) return std::unexpected(std::move(touched.error()));
  }
  return snapshot;
}

Result<std::optional<Reference>> get_reference_by_key(rocksdb::DB& db, std::string_view key) {
  return get_record<Reference>(db, key);
}
Result<std::optional<Asset>> get_asset_by_key(rocksdb::DB& db, std::string_view key) {
  return get_record<Asset>(db, key);
}
Result<std::optional<Transformation>> get_transformation_by_key(rocksdb::DB& db, std::string_view key) {
  return get_record<Transformation>(db, key);
}
Result<std::vector<std::optional<Reference>>> get_references_by_key(rocksdb::DB& db,
                                                                   std::span<const std::string> keys) {
  return get_records<Reference>(db, keys);
}
Result<std::vector<std::optional<Asset>>> get_assets_by_key(rocksdb::DB& db, std::span<const std::string> keys) {
  return get_records<Asset>(db, keys);
}
Result<std::vector<std::optional<Transformation>>> get_transformations_by_key(rocksdb::DB& db,
                                                                              std::span<const std::string> keys) {
  return get_records<Transformation>(db, keys);
}

Result<std::vector<Reference>> scan_references(rocksdb::DB& db) { return scan_records<Reference>(db, keep_all); }
Result<std::vector<Asset>> scan_assets(rocksdb::DB& db) { return scan_records<Asset>(db, keep_all); }
Result<std::vector<Snapshot>> scan_snapshots(rocksdb::DB& db) { return scan_records<Snapshot>(db, keep_all); }

Result<std::vector<Asset>> scan_assets_with_path(rocksdb::DB& db, const std::filesystem::path& path) {
  return scan_records<Asset>(db, [&](const Asset& a) { return path_equal(a.url.native(), path.native()); });
}
Result<std::vector<Snapshot>> scan_snapshots_of_assets(rocksdb::DB& db, const UuidSet& assets) {
  return scan_records<Snapshot>(db, [&](const Snapshot& s) { return assets.contains(s.asset_uuid); });
}

Result<std::vector<Reference>> scan_references_of_assets(rocksdb::DB& db, const UuidSet& assets) {
  return scan_records<Reference>(db, [&](const Reference& r) { return assets.contains(r.asset_uuid); });
}
Result<std::vector<Reference>> scan_references_of_snapshots(rocksdb::DB& db, const SnapshotIdSet& snapshots) {
  return scan_records<Reference>(db, [&](const Reference& r) { return snapshots.contains(r.snapshot_id()); });
}
Result<std::vector<Reference>> scan_references_of_snapshot(rocksdb::DB& db, const SnapshotId& snapshot) {
  return scan_records<Reference>(db, [&](const Reference& r) { return r.snapshot_id() == snapshot; });
}

Result<void> touch(rocksdb::DB& db, Asset& asset) { return touch_record(db, asset); }
Result<void> touch(rocksdb::DB& db, Snapshot& snapshot) { return touch_record(db, snapshot); }
Result<void> touch(rocksdb::DB& db, Transformation& transformation) { return touch_record(db, transformation); }
Result<void> touch_assets(rocksdb::DB& db, std::vector<std::optional<Asset>>& assets) { return touch_all(db, assets); }
Result<void> touch_transformations(rocksdb::DB& db, std::vector<std::optional<Transformation>>& transformations) {
  return touch_all(db, transformations);
}

Result<void> touch_each(rocksdb::DB& db, std::vector<Asset>& assets) { return touch_all(db, assets); }
Result<void> touch_each(rocksdb::DB& db, std::vector<Snapshot>& snapshots) { return touch_all(db, snapshots); }

UuidSet distinct_uuids(std::span<const Uuid> uuids) { return UuidSet(uuids.begin(), uuids.end()); }

UuidSet reference_keys(std::span<const Reference> references) {
  UuidSet keys;
  add_reference_keys(references, keys);
  return keys;
}

void add_reference_keys(std::span<const Reference> references, UuidSet& into) {
  for (const Reference& reference : references) into.insert(reference.key);
}

UuidSet difference(const UuidSet& a, const UuidSet& b) {
  UuidSet out;
  for (const Uuid& uuid : a) {
    if (!b.contains(uuid)) out.insert(uuid);
  }
  return out;
}

void union_into(UuidSet& into, const UuidSet& other) { into.insert(other.begin(), other.end()); }

PathSetOfPaths asset_paths(std::span<const std::optional<Asset>> assets) {
  PathSetOfPaths paths;
  for (const std::optional<Asset>& asset : assets) {
    if (asset) paths.insert(asset->url);
  }
  return paths;
}

SnapshotIdSet snapshot_ids(std::span<const Snapshot> snapshots) {
  SnapshotIdSet ids;
  for (const Snapshot& snapshot : snapshots) ids.insert(snapshot.id());
  return ids;
}

}  // namespace quorvel::db::gateway
