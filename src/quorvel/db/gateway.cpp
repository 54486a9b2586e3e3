/*
 * Stores the catalogue records (assets, transformations, snapshots and references) as JSON under
 * their model::record_key, and turns store and JSON failures into db Errors. Scans ask the store's
 * CatalogueIndex when there is one; otherwise they walk the keys and decode the records of the
 * wanted kind. Putting and deleting go straight to the store or into a caller's Batch, which
 * batch_write then applies. Reading a snapshot, and the touch functions, set date_last_accessed to
 * today and write it back in one batch whose failure is ignored.
 */
#include "quorvel/db/gateway.h"

#include <memory>

#include "helper-common/try.h"
#include "quorvel/model/record_key.h"
#include "quorvel/db/text_forms.h"

namespace quorvel::db::gateway {

namespace {

// What the store needs to know of each record kind.
template <typename R>
struct Kind;

// Each specialisation only picks the model decoder for its kind. walk_records and decode_value
// reach them through Kind<R>.
template <>
struct Kind<Asset> {
  static auto decode(std::string_view json) { return model::asset_from_json(json); }
};
template <>
struct Kind<Transformation> {
  static auto decode(std::string_view json) { return model::transformation_from_json(json); }
};
template <>
struct Kind<Snapshot> {
  static auto decode(std::string_view json) { return model::snapshot_from_json(json); }
};
template <>
struct Kind<Reference> {
  static auto decode(std::string_view json) { return model::reference_from_json(json); }
};

// Wraps JSON failures as errors::Serialize and store failures as errors::RocksDB, so every
// function here returns the one db Error type.
Error serialize_error(model::JsonError error) { return errors::Serialize{std::move(error)}; }
Error store_failure(StoreError error) { return errors::RocksDB{std::move(error)}; }

template <typename R>
Result<std::string> encode(const R& record) {
  return helper_common::transform_error(model::to_json(record), serialize_error);
}

template <typename R>
Result<void> put_record(Store& store, const R& record) {
  // Encoding runs first, so a record that cannot be encoded is never written.
  ZQ_TRY_ASSIGN(const std::string value, encode(record));
  return helper_common::transform_error(store.put(model::record_key(record), value, record), store_failure);
}

template <typename R>
Result<void> batch_put_record(Batch& batch, const R& record) {
  ZQ_TRY_ASSIGN(const std::string value, encode(record));
  // The record itself goes to the batch along with its key and value.
  batch.put(model::record_key(record), value, record);
  return {};
}

template <typename R>
Result<std::optional<R>> decode_value(const std::optional<std::string>& value) {
  // An absent value is a successful empty result, not an error. Only a value that fails to decode
  // is an error.
  if (!value) return std::optional<R>();
  ZQ_TRY_ASSIGN(R record, helper_common::transform_error(Kind<R>::decode(*value), serialize_error));
  return std::optional<R>(std::move(record));
}

template <typename R>
Result<std::optional<R>> get_record(Store& store, std::string_view key) {
  ZQ_TRY_ASSIGN(const std::optional<std::string> value, helper_common::transform_error(store.read(key), store_failure));
  return decode_value<R>(value);
}

// A read by key that stands in for a scan, which logs nothing.
template <typename R>
Result<std::optional<R>> get_record_quietly(Store& store, std::string_view key) {
  // Uses store.get rather than store.read, unlike get_record.
  ZQ_TRY_ASSIGN(const std::optional<std::string> value, helper_common::transform_error(store.get(key), store_failure));
  return decode_value<R>(value);
}

template <typename R>
Result<std::vector<std::optional<R>>> get_records(Store& store, std::span<const std::string> keys) {
  std::vector<std::optional<R>> records;
  records.reserve(keys.size());
  for (const std::string& key : keys) {
    // A missing key gives an empty slot, so result i always belongs to keys[i]. The first read or
    // decode failure ends the whole call.
    ZQ_TRY_ASSIGN(std::optional<R> record, get_record<R>(store, key));
    records.push_back(std::move(record));
  }
  return records;
}

// The records stored under `keys`, which the index named: present ones only.
template <typename R>
Result<std::vector<R>> read_present(Store& store, const std::vector<std::string>& keys) {
  std::vector<R> records;
  records.reserve(keys.size());
  for (const std::string& key : keys) {
    ZQ_TRY_ASSIGN(std::optional<R> record, get_record_quietly<R>(store, key));
    // A key that the index named but whose record is gone is skipped, not reported.
    if (record) records.push_back(std::move(*record));
  }
  return records;
}

// Walks the keys from `from` up to `to` (empty: the whole database) and
// collects the records of kind R that `keep` accepts, in key order. A key
// that is not UTF-8 fails the walk before the kind is tested.
template <typename R, typename Keep>
Result<std::vector<R>> walk_records(Store& store, std::string_view from, std::string_view to, Keep keep) {
  const std::string_view type_path = R::kTypePath;
  std::vector<R> records;
  std::optional<Error> failure;
  // The callback cannot return an Error, so it stores one in failure and returns false to stop the
  // walk. Returning true goes on to the next key.
  auto walked = store.walk(from, to, [&](std::string_view key, std::string_view value) {
    // Every key in the range is checked, not only keys of kind R, so one bad key anywhere fails
    // the scan.
    if (auto bad = check_utf8(key)) {
      failure = errors::InvalidKey{*bad};
      return false;
    }
    // Keys of other kinds, and any other keys in the range, are passed over without decoding.
    if (!key.starts_with(type_path)) return true;
    auto record = Kind<R>::decode(value);
    if (!record) {
      failure = serialize_error(std::move(record.error()));
      return false;
    }
    if (keep(*record)) records.push_back(std::move(*record));
    return true;
  });
  // A failure of the store's own walk is reported ahead of any error the callback recorded.
  if (!walked) return std::unexpected(store_failure(std::move(walked.error())));
  if (failure) return std::unexpected(std::move(*failure));
  return records;
}

// The records of kind R that `keep` accepts: the kind's own key range when
// the store is clean (it then holds nothing else there), the whole database
// otherwise.
template <typename R, typename Keep>
Result<std::vector<R>> scan_records(Store& store, Keep keep) {
  // Without an index the database may hold records anywhere, so the whole key space is walked.
  if (store.index() == nullptr) return walk_records<R>(store, "", "", keep);
  const std::string from = model::record_key_prefix(R::kTypePath);  // type path and ":"
  std::string to = from;
  // ':' + 1 is ';'. For example, a from of "T:" gives a to of "T;", so the range holds exactly the
  // keys that begin with "T:".
  to.back() = ':' + 1;
  return walk_records<R>(store, from, to, keep);
}

Result<model::Date> today() {
  // A clock that went backwards becomes errors::TimeWentBackwards, which fails the touch before
  // anything is staged.
  return helper_common::transform_error(model::now(),
                                        [](model::ClockError) { return Error(errors::TimeWentBackwards{}); });
}

// Sets the date and stages the write-back; false when there is nothing to
// write (the record holds that date already, so the write would change
// nothing) or the record cannot be encoded (its write-back fails, which the
// touch ignores).
template <typename R>
bool stage_touch(Batch& batch, R& record, model::Date date) {
  // A record last accessed today stages no write, so touching it again the same day costs nothing.
  if (record.date_last_accessed == date) return false;
  record.date_last_accessed = date;
  auto value = model::to_json(record);
  if (!value) return false;
  // The staged value carries the new date, and the caller's record has it too, even if the write
  // later fails.
  batch.put(model::record_key(record), *value, record);
  return true;
}

// A failed write-back leaves the stored dates as they were; the caller goes
// on with the touched records all the same.
void write_back(Store& store, Batch& batch) {
  // An empty batch is not written. The write's result is discarded, so a failed write-back never
  // fails the read that caused it.
  if (batch.count() > 0) (void)store.write(batch);
}

template <typename R>
Result<void> touch_record(Store& store, R& record) {
  ZQ_TRY_ASSIGN(const model::Date date, today());
  Batch batch;
  // Whether anything was staged does not matter; write_back skips an empty batch.
  stage_touch(batch, record, date);
  write_back(store, batch);
  return {};
}

// Touches every record of a list with one write of their own.
template <typename R>
Result<void> touch_all(Store& store, std::vector<std::optional<R>>& records) {
  ZQ_TRY_ASSIGN(const model::Date date, today());
  Batch batch;
  for (std::optional<R>& record : records) {
    // Empty slots, keys that had no record, are skipped.
    if (record) stage_touch(batch, *record, date);
  }
  write_back(store, batch);
  return {};
}

template <typename R>
Result<void> touch_all(Store& store, std::vector<R>& records) {
  ZQ_TRY_ASSIGN(const model::Date date, today());
  Batch batch;
  // All records share one date and one write.
  for (R& record : records) stage_touch(batch, record, date);
  write_back(store, batch);
  return {};
}

// The predicate for scans that keep every record of the kind.
constexpr auto keep_all = [](const auto&) { return true; };

}  // namespace

Result<void> put_asset(Store& store, const Asset& asset) { return put_record(store, asset); }
Result<void> put_transformation(Store& store, const Transformation& transformation) {
  return put_record(store, transformation);
}
Result<void> put_snapshot(Store& store, const Snapshot& snapshot) { return put_record(store, snapshot); }
Result<void> put_reference(Store& store, const Reference& reference) { return put_record(store, reference); }

Result<void> batch_put_asset(Batch& batch, const Asset& asset) { return batch_put_record(batch, asset); }
Result<void> batch_put_transformation(Batch& batch, const Transformation& transformation) {
  return batch_put_record(batch, transformation);
}
Result<void> batch_put_snapshot(Batch& batch, const Snapshot& snapshot) {
  return batch_put_record(batch, snapshot);
}
Result<void> batch_put_reference(Batch& batch, const Reference& reference) {
  return batch_put_record(batch, reference);
}

// Only stages the removal; nothing changes until batch_write.
void batch_delete(Batch& batch, std::string_view key) { batch.erase(key); }

Result<void> batch_write(Store& store, Batch& batch) {
  return helper_common::transform_error(store.write(batch), store_failure);
}

Result<std::optional<Asset>> get_asset(Store& store, const Uuid& key) {
  return get_record<Asset>(store, model::asset_key(key));
}
Result<std::optional<Reference>> get_reference(Store& store, const Uuid& key) {
  return get_record<Reference>(store, model::reference_key(key));
}
Result<std::optional<Snapshot>> get_snapshot(Store& store, const SnapshotId& id) {
  // Every successful read of a snapshot marks it accessed. A clock failure then fails the read
  // even though the record was found.
  ZQ_TRY_ASSIGN(std::optional<Snapshot> snapshot, get_record<Snapshot>(store, model::snapshot_key(id)));
  if (snapshot) {
    ZQ_TRY(touch_record(store, *snapshot));
  }
  return snapshot;
}

Result<std::optional<Transformation>> get_transformation_by_key(Store& store, std::string_view key) {
  return get_record<Transformation>(store, key);
}
Result<std::vector<std::optional<Reference>>> get_references_by_key(Store& store,
                                                                   std::span<const std::string> keys) {
  return get_records<Reference>(store, keys);
}
Result<std::vector<std::optional<Asset>>> get_assets_by_key(Store& store, std::span<const std::string> keys) {
  return get_records<Asset>(store, keys);
}
Result<std::vector<std::optional<Transformation>>> get_transformations_by_key(Store& store,
                                                                              std::span<const std::string> keys) {
  return get_records<Transformation>(store, keys);
}

Result<std::vector<Asset>> read_assets(Store& store, const std::vector<std::string>& keys) {
  return read_present<Asset>(store, keys);
}
Result<std::vector<Snapshot>> read_snapshots(Store& store, const std::vector<std::string>& keys) {
  return read_present<Snapshot>(store, keys);
}

Result<std::vector<Reference>> scan_references(Store& store) {
  // With an index, references are answered from it and the store is not read.
  if (const CatalogueIndex* index = store.index()) return index->references();
  return scan_records<Reference>(store, keep_all);
}
Result<std::vector<Asset>> scan_assets(Store& store) { return scan_records<Asset>(store, keep_all); }
Result<std::vector<Snapshot>> scan_snapshots(Store& store) { return scan_records<Snapshot>(store, keep_all); }

Result<std::vector<Asset>> scan_assets_with_path(Store& store, const std::filesystem::path& path) {
  if (const CatalogueIndex* index = store.index()) {
    // The index maps the path to asset UUIDs, and those are read by key. Without an index, each
    // asset's url is compared with path_equal on the native strings.
    return read_present<Asset>(store, model::asset_keys(index->assets_with_path(path)));
  }
  return scan_records<Asset>(store, [&](const Asset& a) { return path_equal(a.url.native(), path.native()); });
}
Result<std::vector<Snapshot>> scan_snapshots_of_assets(Store& store, const UuidSet& assets) {
  if (const CatalogueIndex* index = store.index()) {
    std::vector<std::string> keys;
    // Snapshot ids from the index are turned into record keys, and snapshots whose records are
    // missing are dropped by read_present.
    for (const SnapshotId& id : index->snapshots_of_assets(assets)) keys.push_back(model::snapshot_key(id));
    return read_present<Snapshot>(store, keys);
  }
  return scan_records<Snapshot>(store, [&](const Snapshot& s) { return assets.contains(s.asset_uuid); });
}

Result<std::vector<Reference>> scan_references_of_assets(Store& store, const UuidSet& assets) {
  if (const CatalogueIndex* index = store.index()) return index->references_of_assets(assets);
  return scan_records<Reference>(store, [&](const Reference& r) { return assets.contains(r.asset_uuid); });
}
Result<std::vector<Reference>> scan_references_of_snapshots(Store& store, const SnapshotIdSet& snapshots) {
  if (const CatalogueIndex* index = store.index()) return index->references_of_snapshots(snapshots);
  // Without an index, each reference's snapshot_id() is tested against the set.
  return scan_records<Reference>(store, [&](const Reference& r) { return snapshots.contains(r.snapshot_id()); });
}
Result<std::vector<Reference>> scan_references_of_snapshot(Store& store, const SnapshotId& snapshot) {
  if (const CatalogueIndex* index = store.index()) return index->references_of_snapshot(snapshot);
  return scan_records<Reference>(store, [&](const Reference& r) { return r.snapshot_id() == snapshot; });
}

Result<void> touch(Store& store, Asset& asset) { return touch_record(store, asset); }
Result<void> touch(Store& store, Snapshot& snapshot) { return touch_record(store, snapshot); }
Result<void> touch(Store& store, Transformation& transformation) { return touch_record(store, transformation); }
Result<void> touch_assets(Store& store, std::vector<std::optional<Asset>>& assets) { return touch_all(store, assets); }
Result<void> touch_transformations(Store& store, std::vector<std::optional<Transformation>>& transformations) {
  return touch_all(store, transformations);
}

Result<void> touch_each(Store& store, std::vector<Asset>& assets) { return touch_all(store, assets); }
Result<void> touch_each(Store& store, std::vector<Snapshot>& snapshots) { return touch_all(store, snapshots); }

// Repeated UUIDs collapse to one.
UuidSet distinct_uuids(std::span<const Uuid> uuids) { return UuidSet(uuids.begin(), uuids.end()); }

UuidSet reference_keys(std::span<const Reference> references) {
  UuidSet keys;
  add_reference_keys(references, keys);
  return keys;
}

void add_reference_keys(std::span<const Reference> references, UuidSet& into) {
  for (const Reference& reference : references) into.insert(reference.key);
}

// Keeps the UUIDs of a that are not in b. For example, a {x, y} and b {y} give {x}.
UuidSet difference(const UuidSet& a, const UuidSet& b) {
  UuidSet out;
  for (const Uuid& uuid : a) {
    if (!b.contains(uuid)) out.insert(uuid);
  }
  return out;
}


// Empty slots add nothing, and assets that share a url add it once.
PathSetOfPaths asset_paths(std::span<const std::optional<Asset>> assets) {
  PathSetOfPaths paths;
  for (const std::optional<Asset>& asset : assets) {
    if (asset) paths.insert(asset->url);
  }
  return paths;
}

SnapshotIdSet snapshot_ids(std::span<const Snapshot> snapshots) {
  SnapshotIdSet ids;
  // Snapshots with the same id count once.
  for (const Snapshot& snapshot : snapshots) ids.insert(snapshot.id());
  return ids;
}

}  // namespace quorvel::db::gateway
