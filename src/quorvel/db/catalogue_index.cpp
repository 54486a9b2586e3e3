/*
 * Keeps an in-memory index of a RocksDB store's asset, reference and snapshot records, and running
 * byte totals for the listing that encode_listing writes. build fills it by feeding every stored
 * key and value to put_stored. After that, the put overloads and erase_key follow the store's
 * writes, so the index should equal a fresh build. Each reference belongs to a pair (asset,
 * transformation) whose PairEntry holds its sorted reference keys and two per-entry weights. The
 * exact and projected totals are the sum, over all pairs, of reference count times weight, and
 * reweigh keeps them in step when a snapshot or asset shape changes.
 */
#include "quorvel/db/catalogue_index.h"

#include <algorithm>
#include <memory>

#include "quorvel/model/record_key.h"
#include "quorvel/db/text_forms.h"

namespace quorvel::db {

namespace {

using model::Asset;
using model::Reference;
using model::Snapshot;
using model::SnapshotId;
using model::Uuid;

// Binary search keeps the list sorted and free of duplicates; a value already present is not
// inserted again.
void insert_sorted(std::vector<Uuid>& list, const Uuid& value) {
  auto at = std::lower_bound(list.begin(), list.end(), value);
  if (at == list.end() || *at != value) list.insert(at, value);
}

// Removes `value`; true when the list is empty afterwards.
bool erase_sorted(std::vector<Uuid>& list, const Uuid& value) {
  // An absent value leaves the list unchanged, but its emptiness is still reported.
  auto at = std::lower_bound(list.begin(), list.end(), value);
  if (at != list.end() && *at == value) list.erase(at);
  return list.empty();
}

// Drops the map entry once its list empties, so no map keeps empty lists; a key emptied this way
// compares equal to one never added.
template <typename Map, typename Key>
void erase_from(Map& map, const Key& key, const Uuid& value) {
  auto found = map.find(key);
  if (found != map.end() && erase_sorted(found->second, value)) map.erase(found);
}

// The id of a record key of kind R (type path, ":", id text), if it is one.
std::optional<std::string_view> id_text(std::string_view key, std::string_view type_path) {
  // Needs ':' right after the type path and a non-empty id. For example, with type "T", "T:abc"
  // gives "abc", while "T:" and "TX:abc" give nothing.
  if (!key.starts_with(type_path) || key.size() <= type_path.size() || key[type_path.size()] != ':')
    return std::nullopt;
  return key.substr(type_path.size() + 1);
}

// A stored UUID text: exactly the 36-character lower-case form that keys are
// written in.
std::optional<Uuid> stored_uuid(std::string_view text) {
  // The round trip through to_string rejects any text that Uuid::parse accepts but that is not the
  // canonical stored form, such as upper case or braces.
  if (text.size() != Uuid::kTextLength) return std::nullopt;
  auto uuid = Uuid::parse(text);
  if (!uuid || uuid->to_string() != text) return std::nullopt;
  return *uuid;
}

std::optional<SnapshotId> stored_snapshot_id(std::string_view text) {
  // A stored snapshot id is the asset UUID, '-', then the transformation UUID: 2 × 36 + 1 = 73
  // characters, with the separator at index 36.
  if (text.size() != 2 * Uuid::kTextLength + 1 || text[Uuid::kTextLength] != '-') return std::nullopt;
  auto asset = stored_uuid(text.substr(0, Uuid::kTextLength));
  auto transformation = stored_uuid(text.substr(Uuid::kTextLength + 1));
  if (!asset || !transformation) return std::nullopt;
  return SnapshotId{*asset, *transformation};
}

// Decodes a value of kind R stored under `key`; nothing unless it decodes and
// `key` is exactly the key the record is stored under.
template <typename R, typename Decode>
std::optional<R> record_at(std::string_view key, std::string_view value, Decode decode) {
  // A record that decodes but whose own key differs from the one it is stored under, for example
  // an asset stored under another uuid, is treated like one that fails to decode.
  auto record = decode(value);
  if (!record || model::record_key(*record) != key) return std::nullopt;
  return std::move(*record);
}

}  // namespace

// One refused key or an iterator error fails the whole build, so a single unreadable record leaves
// no index at all.
std::optional<CatalogueIndex> CatalogueIndex::build(rocksdb::DB& db, std::size_t thumbnail_url_bytes) {
  CatalogueIndex index(thumbnail_url_bytes);
  std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (!index.put_stored(std::string_view(it->key().data(), it->key().size()),
                          std::string_view(it->value().data(), it->value().size())))
      return std::nullopt;
  }
  // The loop also ends when the iterator hits an error; only status() tells that apart from
  // reaching the end.
  if (!it->status().ok()) return std::nullopt;
  return index;
}

bool CatalogueIndex::put_stored(std::string_view key, std::string_view value) {
  // A key for which check_utf8 returns true is refused, which fails build.
  if (check_utf8(key)) return false;
  // The prefix only selects a decoder; record_at then demands the exact key.
  if (key.starts_with(Asset::kTypePath)) {
    auto asset = record_at<Asset>(key, value, model::asset_from_json);
    if (asset) put(*asset);
    return asset.has_value();
  }
  if (key.starts_with(Reference::kTypePath)) {
    auto reference = record_at<Reference>(key, value, model::reference_from_json);
    if (reference) put(*reference);
    return reference.has_value();
  }
  if (key.starts_with(Snapshot::kTypePath)) {
    auto snapshot = record_at<Snapshot>(key, value, model::snapshot_from_json);
    if (snapshot) put(*snapshot);
    return snapshot.has_value();
  }
  // Returning true keeps unindexed keys from failing build.
  return true;  // transformations and keys of other kinds are not indexed
}

// ---- queries ----

std::vector<Uuid> CatalogueIndex::assets_with_path(const std::filesystem::path& path) const {
  // Matches the exact path stored as the map key and returns a copy of its list.
  auto found = assets_by_path_.find(path);
  return found == assets_by_path_.end() ? std::vector<Uuid>() : found->second;
}

// Points into the stored entry rather than at a copy; null when the asset is not indexed.
const std::filesystem::path* CatalogueIndex::asset_url(const Uuid& key) const {
  auto found = assets_.find(key);
  return found == assets_.end() ? nullptr : &found->second.url;
}

std::vector<Reference> CatalogueIndex::references() const {
  std::vector<Reference> out;
  out.reserve(references_.size());
  for (const auto& [key, pair] : references_) out.push_back(Reference{key, pair.asset_uuid, pair.transformation_uuid});
  return out;
}

std::optional<SnapshotId> CatalogueIndex::pair_of(const Uuid& reference) const {
  auto found = references_.find(reference);
  if (found == references_.end()) return std::nullopt;
  return found->second;
}

std::vector<Reference> CatalogueIndex::references_of_snapshot(const SnapshotId& id) const {
  std::vector<Reference> out;
  auto pair = pairs_.find(id);
  if (pair == pairs_.end()) return out;
  out.reserve(pair->second.references.size());
  for (const Uuid& key : pair->second.references) out.push_back(Reference{key, id.asset_uuid, id.transformation_uuid});
  return out;
}

// The ids come from an unordered set, so the result is sorted by reference key to give a stable
// order.
std::vector<Reference> CatalogueIndex::references_of_snapshots(const std::unordered_set<SnapshotId>& ids) const {
  std::vector<Reference> out;
  for (const SnapshotId& id : ids) {
    auto pair = pairs_.find(id);
    if (pair == pairs_.end()) continue;
    for (const Uuid& key : pair->second.references) out.push_back(Reference{key, id.asset_uuid, id.transformation_uuid});
  }
  std::sort(out.begin(), out.end(), [](const Reference& a, const Reference& b) { return a.key < b.key; });
  return out;
}

// Only pairs that still have references appear in pairs_by_asset_, so assets with none add
// nothing.
std::vector<Reference> CatalogueIndex::references_of_assets(const std::unordered_set<Uuid>& assets) const {
  std::unordered_set<SnapshotId> pairs;
  for (const Uuid& asset : assets) {
    auto found = pairs_by_asset_.find(asset);
    if (found == pairs_by_asset_.end()) continue;
    for (const Uuid& transformation : found->second) pairs.insert(SnapshotId{asset, transformation});
  }
  return references_of_snapshots(pairs);
}

// Unlike references_of_assets, this reads snapshots_by_asset_, so it lists stored snapshots
// whether or not any reference uses them.
std::vector<SnapshotId> CatalogueIndex::snapshots_of_assets(const std::unordered_set<Uuid>& assets) const {
  std::vector<SnapshotId> out;
  for (const Uuid& asset : assets) {
    auto found = snapshots_by_asset_.find(asset);
    if (found == snapshots_by_asset_.end()) continue;
    for (const Uuid& transformation : found->second) out.push_back(SnapshotId{asset, transformation});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An asset is listed when its last-access date is anything other than exactly date.
std::vector<Uuid> CatalogueIndex::assets_accessed_other_than(model::Date date) const {
  std::vector<Uuid> out;
  for (const auto& [key, entry] : assets_) {
    if (entry.accessed != date) out.push_back(key);
  }
  return out;
}

std::vector<SnapshotId> CatalogueIndex::snapshots_accessed_other_than(model::Date date) const {
  std::vector<SnapshotId> out;
  for (const auto& [id, entry] : snapshots_) {
    if (entry.accessed != date) out.push_back(id);
  }
  return out;
}

// ---- listing sizes ----

const listing::AssetShape* CatalogueIndex::asset_shape_of(const Uuid& key) const {
  auto found = assets_.find(key);
  return found == assets_.end() ? nullptr : &found->second.shape;
}

const listing::SnapshotShape* CatalogueIndex::snapshot_shape_of(const SnapshotId& id) const {
  auto found = snapshots_.find(id);
  return found == snapshots_.end() ? nullptr : &found->second.shape;
}

// Size one entry for id would take. When the asset is not indexed yet, new_asset stands in for it;
// the snapshot shape may be null.
std::size_t CatalogueIndex::projected_entry(const SnapshotId& id, const listing::AssetShape* new_asset) const {
  const listing::AssetShape* asset = asset_shape_of(id.asset_uuid);
  return listing::projected_entry_size(snapshot_shape_of(id), asset != nullptr ? asset : new_asset,
                                       thumbnail_url_bytes_);
}

// Reserves the running exact total, which matches the written size when the totals are in step.
// Entries follow references_ order, with a null shape when a snapshot or asset is missing.
zq::wire::Bytes CatalogueIndex::encode_listing() const {
  zq::wire::Bytes out;
  out.reserve(listing_bytes_);
  for (const auto& [key, pair] : references_)
    listing::append_entry(out, key, snapshot_shape_of(pair), asset_shape_of(pair.asset_uuid));
  return out;
}

// Each reference counts its pair's weight. For example, 3 references at exact 40 add 120.
// Subtracting is only correct while the count and weights are the ones that were added.
void CatalogueIndex::add_to_totals(const PairEntry& pair, bool add) noexcept {
  const std::size_t count = pair.references.size();
  if (add) {
    listing_bytes_ += count * pair.exact;
    projected_bytes_ += count * pair.projected;
  } else {
    listing_bytes_ -= count * pair.exact;
    projected_bytes_ -= count * pair.projected;
  }
}

// Takes out the pair's old contribution, recomputes both weights from the current shapes (either
// may be null), then adds it back.
void CatalogueIndex::reweigh(const SnapshotId& id) {
  auto found = pairs_.find(id);
  if (found == pairs_.end()) return;
  PairEntry& pair = found->second;
  add_to_totals(pair, false);
  const listing::SnapshotShape* snapshot = snapshot_shape_of(id);
  const listing::AssetShape* asset = asset_shape_of(id.asset_uuid);
  pair.exact = listing::entry_size(snapshot, asset);
  pair.projected = listing::projected_entry_size(snapshot, asset, thumbnail_url_bytes_);
  add_to_totals(pair, true);
}

// An entry's size depends on its asset's shape, so every pair of the asset is reweighed.
void CatalogueIndex::reweigh_asset(const Uuid& asset) {
  auto found = pairs_by_asset_.find(asset);
  if (found == pairs_by_asset_.end()) return;
  for (const Uuid& transformation : found->second) reweigh(SnapshotId{asset, transformation});
}

// ---- following the store's writes ----

void CatalogueIndex::put(const Reference& reference) {
  // A reference already in the same pair changes nothing. One that moves is erased first, which
  // takes its weight off the old pair, and is then added again.
  const SnapshotId pair_id = reference.snapshot_id();
  auto [at, inserted] = references_.try_emplace(reference.key, pair_id);
  if (!inserted) {
    if (at->second == pair_id) return;
    erase_reference(reference.key);
    references_.emplace(reference.key, pair_id);
  }
  auto [pair_at, new_pair] = pairs_.try_emplace(pair_id);
  PairEntry& pair = pair_at->second;
  if (new_pair) {
    insert_sorted(pairs_by_asset_[pair_id.asset_uuid], pair_id.transformation_uuid);
    reweigh(pair_id);  // no references yet: only the weights are set
  }
  // The key only gets here when it is new in references_, so adding one reference's weight cannot
  // count it twice.
  insert_sorted(pair.references, reference.key);
  listing_bytes_ += pair.exact;
  projected_bytes_ += pair.projected;
}

void CatalogueIndex::put(const Asset& asset) {
  AssetEntry entry{asset.url, listing::AssetShape::of(asset), asset.date_last_accessed};
  auto found = assets_.find(asset.key);
  if (found != assets_.end()) {
    // Only the access date changed, so no weight or path index needs updating.
    if (found->second.url == entry.url && found->second.shape == entry.shape) {
      found->second.accessed = entry.accessed;  // a touch: nothing that weighs changed
      return;
    }
    // The by-path index is moved only when path_equal says the old and new paths differ.
    if (!path_equal(found->second.url.native(), entry.url.native())) {
      erase_from(assets_by_path_, found->second.url, asset.key);
      insert_sorted(assets_by_path_[entry.url], asset.key);
    }
    found->second = std::move(entry);
  } else {
    insert_sorted(assets_by_path_[entry.url], asset.key);
    assets_.emplace(asset.key, std::move(entry));
  }
  reweigh_asset(asset.key);
}

void CatalogueIndex::put(const Snapshot& snapshot) {
  const SnapshotId id = snapshot.id();
  SnapshotEntry entry{listing::SnapshotShape::of(snapshot), snapshot.date_last_accessed};
  // The entry is always replaced, but only a change of shape, or a new snapshot, needs a reweigh.
  auto [at, inserted] = snapshots_.try_emplace(id, entry);
  if (!inserted) {
    const bool same_shape = at->second.shape == entry.shape;
    at->second = std::move(entry);
    if (same_shape) return;
  } else {
    insert_sorted(snapshots_by_asset_[id.asset_uuid], id.transformation_uuid);
  }
  reweigh(id);
}

// Takes one reference's weight off its pair. The pair is dropped when its last reference goes, but
// the asset and snapshot entries stay.
void CatalogueIndex::erase_reference(const Uuid& key) {
  auto found = references_.find(key);
  if (found == references_.end()) return;
  const SnapshotId pair_id = found->second;
  references_.erase(found);
  auto pair = pairs_.find(pair_id);
  if (pair == pairs_.end()) return;
  listing_bytes_ -= pair->second.exact;
  projected_bytes_ -= pair->second.projected;
  if (erase_sorted(pair->second.references, key)) {
    pairs_.erase(pair);
    erase_from(pairs_by_asset_, pair_id.asset_uuid, pair_id.transformation_uuid);
  }
}

// Pairs of the asset stay, reweighed as if its shape were missing.
void CatalogueIndex::erase_asset(const Uuid& key) {
  auto found = assets_.find(key);
  if (found == assets_.end()) return;
  erase_from(assets_by_path_, found->second.url, key);
  assets_.erase(found);
  reweigh_asset(key);
}

// A missing snapshot changes nothing; otherwise its pair, if any, is reweighed with no snapshot
// shape.
void CatalogueIndex::erase_snapshot(const SnapshotId& id) {
  if (snapshots_.erase(id) == 0) return;
  erase_from(snapshots_by_asset_, id.asset_uuid, id.transformation_uuid);
  reweigh(id);
}

// Keys whose id is not in the stored form, and keys of other kinds, are ignored.
void CatalogueIndex::erase_key(std::string_view key) {
  if (auto id = id_text(key, Reference::kTypePath)) {
    if (auto uuid = stored_uuid(*id)) erase_reference(*uuid);
  } else if (auto asset = id_text(key, Asset::kTypePath)) {
    if (auto uuid = stored_uuid(*asset)) erase_asset(*uuid);
  } else if (auto snapshot = id_text(key, Snapshot::kTypePath)) {
    if (auto pair = stored_snapshot_id(*snapshot)) erase_snapshot(*pair);
  }
}

// Compares every map and both totals, so an index kept up to date through writes can be checked
// against a fresh build.
bool operator==(const CatalogueIndex& a, const CatalogueIndex& b) {
  return a.thumbnail_url_bytes_ == b.thumbnail_url_bytes_ && a.references_ == b.references_ && a.pairs_ == b.pairs_ &&
         a.pairs_by_asset_ == b.pairs_by_asset_ && a.snapshots_by_asset_ == b.snapshots_by_asset_ &&
         a.snapshots_ == b.snapshots_ && a.assets_ == b.assets_ && a.assets_by_path_ == b.assets_by_path_ &&
         a.listing_bytes_ == b.listing_bytes_ && a.projected_bytes_ == b.projected_bytes_;
}

}  // namespace quorvel::db
