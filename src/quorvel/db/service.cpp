/*
 * Carries out the catalogue operations over a Store through gateway reads, direct touches and one
 * Batch per changing operation, written last. A failure before that write therefore leaves only
 * the touches behind. When the store has a CatalogueIndex, add_reference and duplicate_reference
 * first project the listing size through admit and refuse a change that would outgrow the listing
 * limit. fetch_listing answers from the index and defers the touches of what it shows. Clock and
 * conversion failures are mapped to db errors by the small wrappers at the top.
 */
#include "quorvel/db/service.h"

#include <utility>

#include "helper-common/packet.h"
#include "helper-common/try.h"
#include "quorvel/db/file_stamps.h"
#include "quorvel/db/listing.h"
#include "quorvel/model/conversions.h"
#include "zqlog/log.h"

namespace quorvel::db::service {

namespace {

using model::Asset;
using model::Reference;
using model::Snapshot;
using model::SnapshotId;
using model::Transformation;
using model::Uuid;

// Log target of this file's debug and info lines; the tests match events on this exact text.
constexpr std::string_view kTarget = "quorvel::db::service";

// The build fails unless the listing limit constant equals the packet maximum.
static_assert(StoreOptions::kListingLimit == helper_common::kMaxPacketSize, "a listing is one packet");

// Every clock failure becomes TimeWentBackwards; the details of the ClockError are dropped.
Error clock_error(const model::ClockError&) { return errors::TimeWentBackwards{}; }

// These wrappers call model functions that read the clock and turn their clock errors into db
// errors.
Result<model::Date> now() { return helper_common::transform_error(model::now(), clock_error); }

Result<Asset> new_asset(const std::filesystem::path& url) { return helper_common::transform_error(Asset::create(url), clock_error); }

Result<Snapshot> new_snapshot(const SnapshotId& id) { return helper_common::transform_error(Snapshot::create(id), clock_error); }

Result<Transformation> new_transformation(const zq::data::Transformation& message) {
  // A conversion failure of kind TimeWentBackwards keeps that error. Any other kind becomes a
  // Serialize error that carries the conversion's message, with both numeric fields zero.
  return helper_common::transform_error(model::transformation_from_message(message), [](model::ConversionError e) {
    if (e.kind == model::ConversionError::Kind::TimeWentBackwards) return Error(errors::TimeWentBackwards{});
    // A non-finite number has no stored form; it fails like any other value
    // that cannot be encoded.
    return Error(errors::Serialize{model::JsonError{std::string(e.message()), 0, 0}});
  });
}

// An asset for `url` as it would be made, without drawing a key or reading the
// clock: what its listing entry would weigh.
Asset unsaved_asset(const std::filesystem::path& url) {
  // A default Asset with only url set; add_reference uses it only to weigh an entry.
  Asset asset;
  asset.url = url;
  return asset;
}

template <typename T>
std::vector<T> present(std::vector<std::optional<T>>&& entries) {
  std::vector<T> out;
  out.reserve(entries.size());
  for (std::optional<T>& entry : entries) {
    if (entry) out.push_back(std::move(*entry));
  }
  return out;
}

// Refuses a change after which the show's listing could outgrow one packet:
// `added` is the projected weight of the reference it adds, `replaced` that
// of one it replaces. Only a store with an index knows its listing's size.
Result<void> admit(const Store& store, const CatalogueIndex* index, std::size_t added, std::size_t replaced = 0) {
  // Two cases pass at once. With no index there is nothing to project. A change that weighs no
  // more than what it replaces cannot grow the listing.
  if (index == nullptr || added <= replaced) return {};
  // Example: a listing of 1000 bytes, where an entry of 40 is replaced by one of 60, projects 1000
  // - 40 + 60 = 1020.
  const std::size_t projected = index->projected_listing_bytes() - replaced + added;
  const std::size_t limit = store.options().listing_limit;
  // The allowance is added on top of the projection; a total exactly equal to the limit still
  // passes.
  if (projected + listing::kReplyAllowance <= limit) return {};
  // The refusal reports the reference count, the projected bytes, the allowance and the limit.
  return std::unexpected(Error(errors::ShowFull{index->reference_count(), projected, listing::kReplyAllowance, limit}));
}

}  // namespace

// The url compares by components, so /m//a.mov and /m/a.mov count as the same. Every date takes
// part, so a differing date_last_accessed alone makes the two assets differ.
bool same_asset(const Asset& a, const Asset& b) noexcept {
  // Optional floats compare as floats (std::optional's ==): a NaN equals nothing.
  return a.key == b.key && path_equal(a.url.native(), b.url.native()) && a.width == b.width &&
         a.height == b.height && a.fps == b.fps && a.duration == b.duration &&
         a.num_audio_channel == b.num_audio_channel && a.codec_type == b.codec_type && a.artist == b.artist &&
         a.title == b.title && a.rotation == b.rotation && a.media_type == b.media_type &&
         a.supports_hw_decode == b.supports_hw_decode && a.has_alpha == b.has_alpha &&
         a.date_triggered == b.date_triggered && a.date_created == b.date_created &&
         a.date_modified == b.date_modified && a.date_last_accessed == b.date_last_accessed;
}

Result<AddedReference> add_reference(Store& store, const AddReference& message) {
  // An existing reference under this UUID is refused before anything is touched or written.
  ZQ_TRY_ASSIGN(const std::optional<Reference> existing, gateway::get_reference(store, message.uuid));
  if (existing) return std::unexpected(Error(errors::ReferenceAlreadyExists{*existing}));

  // The size check runs before the scan, so a refused add leaves no touches behind.
  if (const CatalogueIndex* index = store.index()) {
    // The reference would show the untransformed snapshot of the path's
    // first asset, or of a new one.
    const std::vector<Uuid> assets = index->assets_with_path(message.url);
    const listing::AssetShape unsaved = listing::AssetShape::of(unsaved_asset(message.url));
    const std::size_t weight = assets.empty() ? index->projected_entry(SnapshotId{}, &unsaved)
                                              : index->projected_entry(SnapshotId{assets.front(), Uuid::nil()});
    ZQ_TRY(admit(store, index, weight));
  }

  // The matching assets are touched by direct writes, not through the batch, so they stay touched
  // even when a later step fails.
  ZQ_TRY_ASSIGN(std::vector<Asset> matching, gateway::scan_assets_with_path(store, message.url));
  ZQ_TRY(gateway::touch_each(store, matching));

  AddedReference added;
  if (matching.empty()) {
    // Creating the asset reads the clock; a clock before the epoch fails here with nothing
    // written.
    ZQ_TRY_ASSIGN(added.asset, new_asset(message.url));
    added.asset_created = true;
  } else {
    // Of several assets with an equal path, the one whose key sorts first.
    added.asset = std::move(matching.front());
  }

  const SnapshotId default_id{added.asset.key, Uuid::nil()};
  std::optional<Snapshot> stored_snapshot;
  // A newly made asset cannot have a stored snapshot, so only an existing asset's snapshot is
  // read. If that read fails to decode, the call ends with the asset touch already made.
  if (!added.asset_created) {
    ZQ_TRY_ASSIGN(stored_snapshot, gateway::get_snapshot(store, default_id));
  }
  if (stored_snapshot) {
    added.snapshot = std::move(*stored_snapshot);
  } else {
    ZQ_TRY_ASSIGN(added.snapshot, new_snapshot(default_id));
    added.snapshot_created = true;
  }
  // The new reference always shows the untransformed pair: the asset's key with a nil
  // transformation.
  added.reference = Reference{message.uuid, added.asset.key, Uuid::nil()};

  // Only new records are staged; an existing asset or snapshot is not rewritten.
  Batch batch;
  if (added.asset_created) {
    ZQ_TRY(gateway::batch_put_asset(batch, added.asset));
  }
  if (added.snapshot_created) {
    ZQ_TRY(gateway::batch_put_snapshot(batch, added.snapshot));
  }
  ZQ_TRY(gateway::batch_put_reference(batch, added.reference));
  ZQ_TRY(gateway::batch_write(store, batch));
  return added;
}

Result<Done> duplicate_reference(Store& store, const DuplicateReference& message) {
  // The source must exist. The destination may be new, another stored reference or the source
  // itself, and is overwritten in every case.
  ZQ_TRY_ASSIGN(const std::optional<Reference> source, gateway::get_reference(store, message.source_uuid));
  if (!source) return std::unexpected(Error(errors::SourceReferenceMissing{message.source_uuid}));
  if (const CatalogueIndex* index = store.index()) {
    // When the destination already holds a reference, the weight of the entry it shows counts as
    // replaced.
    const std::optional<SnapshotId> replaced = index->pair_of(message.dest_uuid);
    ZQ_TRY(admit(store, index, index->projected_entry(source->snapshot_id()),
                 replaced ? index->projected_entry(*replaced) : 0));
  }
  // The copy shares the source's asset and transformation keys, so both show the same snapshot and
  // transforming either rewrites the same transformation record.
  const Reference copy{message.dest_uuid, source->asset_uuid, source->transformation_uuid};
  // A single direct put; with one record there is no batch.
  ZQ_TRY(gateway::put_reference(store, copy));
  return Done{};
}

Result<TransformedReference> transform_reference(Store& store, const TransformReference& message) {
  ZQ_TRY_ASSIGN(std::optional<Reference> found, gateway::get_reference(store, message.uuid));
  if (!found) {
    ZQ_DEBUG(kTarget, "Reference with uuid was not found", {"reference", message.uuid.to_string()});
    return std::unexpected(Error(errors::SourceReferenceMissing{message.uuid}));
  }
  Reference reference = std::move(*found);

  ZQ_TRY_ASSIGN(std::optional<Asset> asset_read, gateway::get_asset(store, reference.asset_uuid));
  if (!asset_read) {
    ZQ_DEBUG(kTarget, "Asset was not found", {"reference", message.uuid.to_string()},
             {"asset", reference.asset_uuid.to_string()});
    return std::unexpected(Error(errors::AssetMissing{reference.asset_uuid}));
  }
  Asset asset = std::move(*asset_read);
  // The asset is touched before the message is converted, so any later failure keeps the touch.
  ZQ_TRY(gateway::touch(store, asset));

  ZQ_DEBUG(kTarget, "Transformation Uuid", {"transformation", reference.transformation_uuid.to_string()});

  // The conversion reads the clock and gives the transformation a key. A NaN field fails here,
  // before any write.
  ZQ_TRY_ASSIGN(Transformation transformation, new_transformation(message.transformation));

  const SnapshotId default_id{asset.key, Uuid::nil()};
  bool remove_default = false;
  Snapshot snapshot;
  // Untransformed road: a new snapshot is made under the new transformation's key. The default
  // snapshot is retired when every reference showing it is this one.
  if (reference.transformation_uuid.is_nil()) {
    ZQ_TRY_ASSIGN(const std::vector<Reference> showing,
                  gateway::scan_references_of_snapshots(store, SnapshotIdSet{default_id}));
    // The difference is empty when the scan found no reference key but this one. A failed scan
    // ends the call, keeping only the asset touch.
    remove_default = gateway::difference(gateway::reference_keys(showing), UuidSet{reference.key}).empty();
    ZQ_TRY_ASSIGN(snapshot, new_snapshot(SnapshotId{asset.key, transformation.key}));
  } else {
    // Transformed road: the snapshot of the current pair is reused with its state, url and tries.
    // If it is missing, it is recreated as Scheduled.
    const SnapshotId id{asset.key, reference.transformation_uuid};
    ZQ_TRY_ASSIGN(std::optional<Snapshot> stored, gateway::get_snapshot(store, id));
    if (stored) {
      snapshot = std::move(*stored);
    } else {
      ZQ_INFO(kTarget, "Snapshot was not found. Creating a new one.", {"reference", message.uuid.to_string()},
              {"asset", reference.asset_uuid.to_string()}, {"snapshot", id.debug_string()});
      ZQ_TRY_ASSIGN(snapshot, new_snapshot(id));
    }
    // The new values replace the stored transformation under its key.
    transformation.key = reference.transformation_uuid;
  }
  // On the untransformed road this is the fresh key; on the transformed road it is unchanged.
  reference.transformation_uuid = transformation.key;

  Batch batch;
  // The transformation is staged even when it overwrites a record that other references share.
  ZQ_TRY(gateway::batch_put_transformation(batch, transformation));
  ZQ_TRY(gateway::batch_put_reference(batch, reference));
  ZQ_TRY(gateway::batch_put_snapshot(batch, snapshot));
  // The default snapshot and its file stamps are deleted together, in the same batch as the new
  // records.
  if (remove_default) gateway::batch_delete(batch, model::snapshot_key(default_id));
  if (remove_default) batch_delete_file_stamps(batch, default_id);
  ZQ_TRY(gateway::batch_write(store, batch));

  ZQ_DEBUG(kTarget, "Successfully applied transformation", {"Reference", reference.key.to_string()},
           {"Asset", asset.key.to_string()}, {"Transformation", transformation.key.to_string()},
           {"Snapshot", snapshot.id().debug_string()});
  // removed_default_snapshot is set only when this call deleted the default pair.
  return TransformedReference{std::move(asset), std::move(transformation),
                              remove_default ? std::optional<SnapshotId>(default_id) : std::nullopt};
}

namespace {

// Deletes the found references, then the snapshots of their pairs that no other reference shows.
// The file stamps and non-nil transformations of those snapshots go with them.
Result<RemovedEntities> remove_without_purge(Store& store, const std::vector<Reference>& found) {
  RemovedEntities removed;
  SnapshotIdSet pairs;
  for (const Reference& reference : found) {
    pairs.insert(reference.snapshot_id());
    removed.references.insert(reference.key);
  }
  // The scan also returns the references being removed; the loop below skips them.
  ZQ_TRY_ASSIGN(const std::vector<Reference> showing, gateway::scan_references_of_snapshots(store, pairs));
  // A pair that a remaining reference still shows keeps its snapshot.
  for (const Reference& reference : showing) {
    if (!removed.references.contains(reference.key)) pairs.erase(reference.snapshot_id());
  }
  UuidSet transformations;
  for (const SnapshotId& pair : pairs) {
    // A nil transformation names the untransformed pair and has no record to delete.
    if (!pair.transformation_uuid.is_nil()) transformations.insert(pair.transformation_uuid);
  }

  Batch batch;
  for (const Uuid& key : removed.references) gateway::batch_delete(batch, model::reference_key(key));
  for (const SnapshotId& pair : pairs) gateway::batch_delete(batch, model::snapshot_key(pair));
  for (const SnapshotId& pair : pairs) batch_delete_file_stamps(batch, pair);
  for (const Uuid& key : transformations) gateway::batch_delete(batch, model::transformation_key(key));
  ZQ_TRY(gateway::batch_write(store, batch));
  // Only the pairs that were actually deleted are reported.
  removed.snapshots = std::move(pairs);
  return removed;
}

// Purging deletes every reference and snapshot of the assets behind the found references, not only
// the found ones. Every transformation those records name and the assets themselves go too.
Result<RemovedEntities> remove_with_purge(Store& store, const std::vector<Reference>& found) {
  RemovedEntities removed;
  UuidSet asset_set;
  for (const Reference& reference : found) asset_set.insert(reference.asset_uuid);
  // The asset keys as a vector, used both for the batch read and for the asset deletions.
  const std::vector<Uuid> asset_list(asset_set.begin(), asset_set.end());

  ZQ_TRY_ASSIGN(const std::vector<std::optional<Asset>> assets,
                gateway::get_assets_by_key(store, model::asset_keys(asset_list)));
  // The paths of the assets read are reported as asset_urls.
  removed.asset_urls = gateway::asset_paths(assets);

  ZQ_TRY_ASSIGN(const std::vector<Reference> references, gateway::scan_references_of_assets(store, asset_set));
  removed.references = gateway::reference_keys(references);

  ZQ_TRY_ASSIGN(std::vector<Snapshot> snapshots, gateway::scan_snapshots_of_assets(store, asset_set));
  // The snapshots are touched by direct writes before the batch deletes them.
  ZQ_TRY(gateway::touch_each(store, snapshots));

  UuidSet transformations;
  for (const Reference& reference : references) transformations.insert(reference.transformation_uuid);
  for (const Snapshot& snapshot : snapshots) transformations.insert(snapshot.transformation_uuid);
  // The nil key stands for no transformation and names no record, so it is dropped.
  transformations.erase(Uuid::nil());
  removed.snapshots = gateway::snapshot_ids(snapshots);

  Batch batch;
  for (const Uuid& key : removed.references) gateway::batch_delete(batch, model::reference_key(key));
  for (const SnapshotId& id : removed.snapshots) gateway::batch_delete(batch, model::snapshot_key(id));
  for (const SnapshotId& id : removed.snapshots) batch_delete_file_stamps(batch, id);
  for (const Uuid& key : transformations) gateway::batch_delete(batch, model::transformation_key(key));
  for (const Uuid& key : asset_list) gateway::batch_delete(batch, model::asset_key(key));
  ZQ_TRY(gateway::batch_write(store, batch));
  return removed;
}

}  // namespace

Result<RemovedEntities> remove_references(Store& store, const RemoveReferences& message) {
  ZQ_TRY_ASSIGN(std::vector<std::optional<Reference>> read,
                gateway::get_references_by_key(store, model::reference_keys(message.uuids)));
  // References that were not found are skipped; with none found, the chosen branch runs over an
  // empty list.
  const std::vector<Reference> found = present(std::move(read));
  return message.purge_asset ? remove_with_purge(store, found) : remove_without_purge(store, found);
}

Result<Done> trigger_references(Store& store, const TriggerReferences& message) {
  // Duplicate UUIDs are merged so each reference is read once; two references to one asset still
  // list that asset twice.
  const UuidSet distinct = gateway::distinct_uuids(message.uuids);
  const std::vector<Uuid> uuids(distinct.begin(), distinct.end());
  ZQ_TRY_ASSIGN(const std::vector<std::optional<Reference>> read,
                gateway::get_references_by_key(store, model::reference_keys(uuids)));

  std::vector<Uuid> asset_uuids;
  for (const std::optional<Reference>& reference : read) {
    if (reference) asset_uuids.push_back(reference->asset_uuid);
  }
  ZQ_TRY_ASSIGN(std::vector<std::optional<Asset>> assets,
                gateway::get_assets_by_key(store, model::asset_keys(asset_uuids)));
  // The assets read are touched directly before they are stamped.
  ZQ_TRY(gateway::touch_assets(store, assets));

  Batch batch;
  // Each asset UUID is handled together with the read entry at the same index; a missing asset is
  // logged and skipped.
  for (std::size_t i = 0; i < asset_uuids.size(); ++i) {
    // The read asset is moved out. A clock failure ends the call before the batch is written.
    ZQ_TRY_ASSIGN(const std::optional<Asset> marked, mark_triggered(asset_uuids[i], std::move(assets[i])));
    if (marked) {
      ZQ_TRY(gateway::batch_put_asset(batch, *marked));
    }
  }
  ZQ_TRY(gateway::batch_write(store, batch));
  return Done{};
}

Result<std::optional<Asset>> mark_triggered(const Uuid& asset_uuid, std::optional<Asset> asset) {
  if (!asset) {
    ZQ_INFO(kTarget, "Did not find asset for specified asset UUID.", {"asset_uuid", asset_uuid.to_string()});
    return std::optional<Asset>();
  }
  // Each asset reads the clock for itself, so the stamps within one call may differ.
  ZQ_TRY_ASSIGN(const model::Date date, now());
  asset->date_triggered = date;
  ZQ_DEBUG(kTarget, "Triggered asset.", {"asset_uuid", asset_uuid.to_string()}, {"date_triggered", date});
  return asset;
}

Result<std::vector<Asset>> fetch_assets(Store& store) {
  // fetch_all reuses this, so its assets are touched the same way.
  ZQ_TRY_ASSIGN(std::vector<Asset> assets, gateway::scan_assets(store));
  ZQ_TRY(gateway::touch_each(store, assets));
  return assets;
}

Result<std::optional<Asset>> find_asset_by_path(Store& store, const FindAssetByPath& message) {
  // Every match is touched, not only the one that is returned.
  ZQ_TRY_ASSIGN(std::vector<Asset> matching, gateway::scan_assets_with_path(store, message.path));
  ZQ_TRY(gateway::touch_each(store, matching));
  if (matching.empty()) return std::optional<Asset>();
  return std::optional<Asset>(std::move(matching.front()));
}

Result<ResetAssetSnapshots::Value> reset_asset_snapshots(Store& store, const ResetAssetSnapshots& message) {
  ZQ_TRY_ASSIGN(std::vector<Snapshot> snapshots, gateway::scan_snapshots_of_assets(store, UuidSet{message.asset.key}));
  ZQ_TRY(gateway::touch_each(store, snapshots));

  UuidSet transformation_set;
  bool untransformed = false;
  for (Snapshot& snapshot : snapshots) {
    // Records whether the untransformed snapshot was among those reset; the answer reports this.
    untransformed = untransformed || snapshot.transformation_uuid.is_nil();
    // Clears the rendered size and the tries and schedules the snapshot again; its url is left as
    // it was.
    snapshot.width.reset();
    snapshot.height.reset();
    snapshot.state = model::SnapshotState::Scheduled;
    snapshot.num_tries = 0;
    transformation_set.insert(snapshot.transformation_uuid);
  }

  // The transformations are read before the reset is written, so that a
  // failed read is never answered for a reset that was stored.
  const std::vector<Uuid> transformation_uuids(transformation_set.begin(), transformation_set.end());
  ZQ_TRY_ASSIGN(std::vector<std::optional<Transformation>> transformations,
                gateway::get_transformations_by_key(store, model::transformation_keys(transformation_uuids)));
  ZQ_TRY(gateway::touch_transformations(store, transformations));

  Batch batch;
  for (Snapshot& snapshot : snapshots) {
    // Each snapshot takes its own reading of the clock as date_modified.
    ZQ_TRY_ASSIGN(snapshot.date_modified, now());
    ZQ_TRY(gateway::batch_put_snapshot(batch, snapshot));
  }
  ZQ_TRY(gateway::batch_write(store, batch));
  // The answer pairs the transformations read with whether an untransformed snapshot was reset.
  return ResetSnapshots{std::move(transformations), untransformed};
}

Result<std::vector<ScheduledSnapshot>> fetch_scheduled(Store& store) {
  // Scans every snapshot and keeps only the Scheduled ones, each with its asset.
  ZQ_TRY_ASSIGN(const std::vector<Snapshot> snapshots, gateway::scan_snapshots(store));
  std::vector<ScheduledSnapshot> scheduled;
  for (const Snapshot& snapshot : snapshots) {
    if (snapshot.state != model::SnapshotState::Scheduled) continue;
    ZQ_TRY_ASSIGN(std::optional<Asset> asset, gateway::get_asset(store, snapshot.asset_uuid));
    // A snapshot whose asset is gone is skipped, and so is a transformed one whose transformation
    // is gone. An untransformed snapshot carries no transformation.
    if (!asset) continue;
    std::optional<Transformation> transformation;
    if (!snapshot.transformation_uuid.is_nil()) {
      ZQ_TRY_ASSIGN(transformation, gateway::get_transformation_by_key(
                                        store, model::transformation_key(snapshot.transformation_uuid)));
      if (!transformation) continue;
    }
    scheduled.push_back(ScheduledSnapshot{std::move(*asset), std::move(transformation)});
  }
  return scheduled;
}

namespace {

// Touches what a listing read: every asset and every snapshot, reading only
// those that do not hold today's date already.
void touch_listed(Store& store) {
  const CatalogueIndex* index = store.index();
  auto date = model::now();
  // This runs deferred, with no reply to give. So a missing index or a clock error just ends it,
  // and the results of the reads and touches are dropped.
  if (index == nullptr || !date) return;
  std::vector<std::string> asset_keys;
  // Only records whose access date differs from today are read and touched, which spares rewriting
  // those already touched today.
  for (const Uuid& key : index->assets_accessed_other_than(*date)) asset_keys.push_back(model::asset_key(key));
  std::vector<std::string> snapshot_keys;
  for (const SnapshotId& id : index->snapshots_accessed_other_than(*date)) snapshot_keys.push_back(model::snapshot_key(id));
  if (auto assets = gateway::read_assets(store, asset_keys)) (void)gateway::touch_each(store, *assets);
  if (auto snapshots = gateway::read_snapshots(store, snapshot_keys)) (void)gateway::touch_each(store, *snapshots);
}

}  // namespace

Result<FetchListing::Value> fetch_listing(Store& store, const FetchListing& message) {
  if (const CatalogueIndex* index = store.index()) {
    // The index knows the listing's size, and writes it.
    const std::size_t size = index->listing_bytes();
    // When the listing outgrows the caller's maximum, only its size is answered, with no bytes and
    // no deferred touch.
    if (size > message.max_bytes) return FetchListing::Value{std::nullopt, size};
    zq::wire::Bytes entries = index->encode_listing();
    ZQ_DEBUG("quorvel::db::actor", "Fetched references, assets, and snapshots.",
             {"num_references", index->reference_count()}, {"num_assets", index->asset_count()},
             {"num_snapshots", index->snapshot_count()});
    // The records it shows are touched once the reply is on its way.
    store.defer("touch listed", touch_listed);
    return FetchListing::Value{std::move(entries), size};
  }
  // Without an index the whole catalogue is read and touched before it is encoded. The size is
  // known only after encoding, so even an oversized listing is read and touched.
  ZQ_TRY_ASSIGN(FetchedAll all, fetch_all(store));
  zq::wire::Bytes entries = message.encode(std::move(all));
  const std::size_t size = entries.size();
  if (size > message.max_bytes) return FetchListing::Value{std::nullopt, size};
  return FetchListing::Value{std::move(entries), size};
}

namespace {

// The stored asset with the media information of a generation: the metadata
// fields come from the generator's report, everything else (path, trigger
// date, dates) stays as stored.
Asset with_media_information(Asset stored, const Asset& reported) {
  // Only the media fields are copied; the stored key, url, date_triggered and dates are kept.
  stored.width = reported.width;
  stored.height = reported.height;
  stored.fps = reported.fps;
  stored.duration = reported.duration;
  stored.num_audio_channel = reported.num_audio_channel;
  stored.codec_type = reported.codec_type;
  stored.artist = reported.artist;
  stored.title = reported.title;
  stored.rotation = reported.rotation;
  stored.media_type = reported.media_type;
  stored.supports_hw_decode = reported.supports_hw_decode;
  stored.has_alpha = reported.has_alpha;
  return stored;
}

}  // namespace

Result<GenerationSaved> save_generation_result(Store& store, const SaveGenerationResult& message) {
  // An absent transformation_uuid names the untransformed snapshot.
  const SnapshotId id{message.asset.key, message.transformation_uuid.value_or(Uuid::nil())};
  ZQ_TRY_ASSIGN(std::optional<Snapshot> read, gateway::get_snapshot(store, id));
  if (!read) return std::unexpected(Error(errors::SnapshotNotFound{id}));

  GenerationSaved saved;
  saved.snapshot = std::move(*read);
  // With no url the generation failed. The snapshot is marked Failed and the failed try is
  // counted, while its stored url stays.
  if (!message.url) {
    saved.snapshot.state = model::SnapshotState::Failed;
    saved.snapshot.count_failed_try();
  } else {
    saved.snapshot.state = model::SnapshotState::Finished;
    saved.snapshot.url = *message.url;
  }

  ZQ_TRY_ASSIGN(const std::optional<Asset> stored, gateway::get_asset(store, message.asset.key));
  // Merge into the asset as it is stored now, so that what changed since the
  // caller read it (a trigger, an access) is kept.
  saved.asset = stored ? with_media_information(*stored, message.asset) : message.asset;
  // The asset is written only when it is absent or the merge changed it, so a report equal to what
  // is stored leaves its date_modified alone.
  const bool store_asset = !stored || !same_asset(saved.asset, *stored);

  // Read before the batch is written, so that a failed read is never
  // answered for a result that was stored.
  ZQ_TRY_ASSIGN(saved.references, gateway::scan_references_of_snapshot(store, id));

  Batch batch;
  ZQ_TRY_ASSIGN(saved.snapshot.date_modified, now());
  ZQ_TRY(gateway::batch_put_snapshot(batch, saved.snapshot));
  // The file stamps are staged in the same batch when the message carries them.
  if (message.stamps) batch_put_file_stamps(batch, id, *message.stamps);
  if (store_asset) {
    // date_modified is set after same_asset ran, so the new stamp plays no part in the decision to
    // store.
    ZQ_TRY_ASSIGN(saved.asset.date_modified, now());
    ZQ_TRY(gateway::batch_put_asset(batch, saved.asset));
  }
  ZQ_TRY(gateway::batch_write(store, batch));
  return saved;
}

Result<FetchedAll> fetch_all(Store& store) {
  FetchedAll all;
  // Three separate scans; only the assets and snapshots are touched, not the references.
  ZQ_TRY_ASSIGN(all.references, gateway::scan_references(store));
  ZQ_TRY_ASSIGN(all.assets, service::fetch_assets(store));
  ZQ_TRY_ASSIGN(all.snapshots, gateway::scan_snapshots(store));
  ZQ_TRY(gateway::touch_each(store, all.snapshots));

  ZQ_DEBUG("quorvel::db::actor", "Fetched references, assets, and snapshots.",
           {"num_references", all.references.size()}, {"num_assets", all.assets.size()},
           {"num_snapshots", all.snapshots.size()});
  return all;
}

}  // namespace quorvel::db::service
