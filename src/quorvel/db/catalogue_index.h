// CatalogueIndex: what the catalogue's requests search by, kept in memory so
// that no request walks the store.
//
//   assets by path                     Add, FindAssetByPath
//   references by key, snapshot pair   listings, Transform, Remove, SaveGenerationResult
//   reference pairs by asset           Remove with purge
//   snapshots by asset                 ResetAssetSnapshots, Remove with purge
//   listing sizes                      Start, ChangeShowDirectory, Add, Duplicate
//
// It is built from one walk of the whole store when the store is first used
// (on the database thread, not when it opens) and then follows every write
// the store makes. Lists come back in ascending key order, as a walk of the
// store would give them.
//
// The index answers only for a clean store: every key valid UTF-8, and every
// key that begins with the type path of a scanned kind (Asset, Snapshot,
// Reference) exactly the key its value's record is stored under. A store that
// holds anything else (a damaged key, a value that does not decode, a record
// under a key of another shape) has no index: build() gives nothing and the
// store answers by walking itself, with every error and quirk of the walk.
// Transformations are read only by key and are not indexed.
//
// Not thread-safe: it belongs to its Store, on the database thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <rocksdb/db.h>

#include "quorvel/db/listing.h"
#include "quorvel/model/asset.h"
#include "quorvel/model/reference.h"
#include "quorvel/model/snapshot.h"
#include "quorvel/db/path_key.h"

namespace quorvel::db {

class CatalogueIndex {
 public:
  using Uuid = model::Uuid;
  using SnapshotId = model::SnapshotId;

  // `thumbnail_url_bytes`: the length of a snapshot file's path once one is
  // written, used for projected listing sizes (0 when unknown).
  explicit CatalogueIndex(std::size_t thumbnail_url_bytes = 0) noexcept : thumbnail_url_bytes_(thumbnail_url_bytes) {}

  // Walks the store once; nothing when the store is not clean (see above) or
  // a read of it fails.
  static std::optional<CatalogueIndex> build(rocksdb::DB& db, std::size_t thumbnail_url_bytes);

  // ---- queries (lists in ascending key order) ----

  // The keys of the assets whose url equals `path` by component-wise equality.
  std::vector<Uuid> assets_with_path(const std::filesystem::path& path) const;
  bool has_asset(const Uuid& key) const { return assets_.contains(key); }
  const std::filesystem::path* asset_url(const Uuid& key) const;

  // Every reference, as stored.
  std::vector<model::Reference> references() const;
  std::size_t reference_count() const noexcept { return references_.size(); }
  std::size_t asset_count() const noexcept { return assets_.size(); }
  std::size_t snapshot_count() const noexcept { return snapshots_.size(); }
  std::optional<SnapshotId> pair_of(const Uuid& reference) const;
  std::vector<model::Reference> references_of_snapshot(const SnapshotId& id) const;
  std::vector<model::Reference> references_of_snapshots(const std::unordered_set<SnapshotId>& ids) const;
  std::vector<model::Reference> references_of_assets(const std::unordered_set<Uuid>& assets) const;
  // The ids of the stored snapshots of these assets.
  std::vector<SnapshotId> snapshots_of_assets(const std::unordered_set<Uuid>& assets) const;
  bool has_snapshot(const SnapshotId& id) const { return snapshots_.contains(id); }
  // The assets and snapshots whose date_last_accessed is not `date`.
  std::vector<Uuid> assets_accessed_other_than(model::Date date) const;
  std::vector<SnapshotId> snapshots_accessed_other_than(model::Date date) const;

  // ---- listing sizes ----

  // The exact encoded size of the listing's entries (the body of a
  // StartResponse) as the store holds it now, and those entries.
  std::size_t listing_bytes() const noexcept { return listing_bytes_; }
  zq::wire::Bytes encode_listing() const;
  // What the listing may grow to once every snapshot is ready.
  std::size_t projected_listing_bytes() const noexcept { return projected_bytes_; }
  // The projected weight of one more reference to the pair `id`, whose asset
  // is stored or, when not, will be `new_asset`.
  std::size_t projected_entry(const SnapshotId& id, const listing::AssetShape* new_asset = nullptr) const;

  // ---- following the store's writes ----

  void put(const model::Reference& reference);
  void put(const model::Asset& asset);
  void put(const model::Snapshot& snapshot);
  void erase_reference(const Uuid& key);
  void erase_asset(const Uuid& key);
  void erase_snapshot(const SnapshotId& id);
  // Erases the record stored under a record key; other keys change nothing.
  void erase_key(std::string_view key);
  // Learns whatever `value` under `key` is; false when the index cannot
  // describe it (see above) and must be given up.
  bool put_stored(std::string_view key, std::string_view value);

  // Two indexes that describe the same catalogue (tests, checks).
  friend bool operator==(const CatalogueIndex&, const CatalogueIndex&);

 private:
  struct AssetEntry {
    std::filesystem::path url;
    listing::AssetShape shape;
    model::Date accessed = 0;  // its date_last_accessed
    friend bool operator==(const AssetEntry&, const AssetEntry&) = default;
  };
  struct SnapshotEntry {
    listing::SnapshotShape shape;
    model::Date accessed = 0;
    friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
  };
  // The references that show one snapshot pair, with the weight of each.
  struct PairEntry {
    std::vector<Uuid> references;  // sorted
    std::size_t exact = 0;
    std::size_t projected = 0;
    friend bool operator==(const PairEntry&, const PairEntry&) = default;
  };

  const listing::AssetShape* asset_shape_of(const Uuid& key) const;
  const listing::SnapshotShape* snapshot_shape_of(const SnapshotId& id) const;
  // Recomputes a pair's weights and the listing totals after its snapshot or
  // asset changed.
  void reweigh(const SnapshotId& id);
  void reweigh_asset(const Uuid& asset);
  void add_to_totals(const PairEntry& pair, bool add) noexcept;

  std::size_t thumbnail_url_bytes_ = 0;
  std::map<Uuid, SnapshotId> references_;
  std::unordered_map<SnapshotId, PairEntry> pairs_;
  // The transformations of an asset's referenced pairs, and of its stored snapshots; sorted.
  std::unordered_map<Uuid, std::vector<Uuid>> pairs_by_asset_;
  std::unordered_map<Uuid, std::vector<Uuid>> snapshots_by_asset_;
  std::unordered_map<SnapshotId, SnapshotEntry> snapshots_;
  std::unordered_map<Uuid, AssetEntry> assets_;
  std::unordered_map<std::filesystem::path, std::vector<Uuid>, PathHash, PathEqual> assets_by_path_;
  std::size_t listing_bytes_ = 0;
  std::size_t projected_bytes_ = 0;
};

}  // namespace quorvel::db
