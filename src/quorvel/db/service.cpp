#include "quorvel/db/service.h"

#include <utility>

#include "quorvel/db/models/conversions.h"
#include "zqlog/log.h"

namespace quorvel::db::service {

namespace {

using models::Asset;
using models::Reference;
using models::Snapshot;
using models::SnapshotId;
using models::Transformation;
using models::Uuid;

constexpr std::string_view kTarget = "quorvel::db::service";

Error clock_error(const models::ClockError&) { return errors::TimeWentBackwards{}; }

Result<models::Date> now() {
  auto date = models::now();
  if (!date) return std::unexpected(clock_error(date.error()));
  return *date;
}

Result<Asset> new_asset(const std::filesystem::path& url) {
  auto asset = Asset::create(url);
  if (!asset) return std::unexpected(clock_error(asset.error()));
  return std::move(*asset);
}

Result<Snapshot> new_snapshot(const SnapshotId& id) {
  auto snapshot = Snapshot::create(id);
  if (!snapshot) return std::unexpected(clock_error(snapshot.error()));
  return std::move(*snapshot);
}

Result<Transformation> new_transformation(const zq::data::Transformation& message) {
  auto record = models::transformation_from_message(message);
  if (record) return std::move(*record);
  if (record.error().kind == models::ConversionError::Kind::TimeWentBackwards) {
    return std::unexpected(Error(errors::TimeWentBackwards{}));
  }
  // A non-finite number has no stored form; it fails like any other value
  // that cannot be encoded.
  return std::unexpected(Error(errors::Serialize{models::JsonError{std::string(record.error().message()), 0, 0}}));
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

}  // namespace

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

Result<AddedReference> add_reference(rocksdb::DB& db, const AddReference& message) {
  auto existing = gateway::get_reference(db, message.uuid);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::unexpected(Error(errors::ReferenceAlreadyExists{**existing}));

  auto matching = gateway::scan_assets_with_path(db, message.url);
  if (!matching) return std::unexpected(std::move(matching.error()));
  if (auto touched = gateway::touch_each(db, *matching); !touched) return std::unexpected(std::move(touched.error()));

  AddedReference added;
  if (matching->empty()) {
    auto asset = new_asset(message.url);
    if (!asset) return std::unexpected(std::move(asset.error()));
    added.asset = std::move(*asset);
    added.asset_created = true;
  } else {
    // Of several assets with an equal path, the one whose key sorts first.
    added.asset = std::move(matching->front());
  }

  const SnapshotId default_id{added.asset.key, Uuid::nil()};
  std::optional<Snapshot> stored_snapshot;
  if (!added.asset_created) {
    auto read = gateway::get_snapshot(db, default_id);
    if (!read) return std::unexpected(std::move(read.error()));
    stored_snapshot = std::move(*read);
  }
  if (stored_snapshot) {
    added.snapshot = std::move(*stored_snapshot);
  } else {
    auto snapshot = new_snapshot(default_id);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    added.snapshot = std::move(*snapshot);
    added.snapshot_created = true;
  }
  added.reference = Reference{message.uuid, added.asset.key, Uuid::nil()};

  rocksdb::WriteBatch batch;
  if (added.asset_created) {
    if (auto put = gateway::batch_put_asset(batch, added.asset); !put) return std::unexpected(std::move(put.error()));
  }
  if (added.snapshot_created) {
    if (auto put = gateway::batch_put_snapshot(batch, added.snapshot); !put) {
      return std::unexpected(std::move(put.error()));
    }
  }
  if (auto put = gateway::batch_put_reference(batch, added.reference); !put) {
    return std::unexpected(std::move(put.error()));
  }
  if (auto written = gateway::batch_write(db, batch); !written) return std::unexpected(std::move(written.error()));
  return added;
}

Result<Done> duplicate_reference(rocksdb::DB& db, const DuplicateReference& message) {
  auto source = gateway::get_reference(db, message.source_uuid);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return std::unexpected(Error(errors::SourceReferenceMissing{message.source_uuid}));
  const Reference copy{message.dest_uuid, (*source)->asset_uuid, (*source)->transformation_uuid};
  if (auto put = gateway::put_reference(db, copy); !put) return std::unexpected(std::move(put.error()));
  return Done{};
}

Result<TransformedReference> transform_reference(rocksdb::DB& db, const TransformReference& message) {
  auto found = gateway::get_reference(db, message.uuid);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    ZQ_DEBUG(kTarget, "Reference with uuid was not found", {"reference", message.uuid.to_string()});
    return std::unexpected(Error(errors::SourceReferenceMissing{message.uuid}));
  }
  Reference reference = std::move(**found);

  auto asset_read = gateway::get_asset(db, reference.asset_uuid);
  if (!asset_read) return std::unexpected(std::move(asset_read.error()));
  if (!*asset_read) {
    ZQ_DEBUG(kTarget, "Asset was not found", {"reference", message.uuid.to_string()},
             {"asset", reference.asset_uuid.to_string()});
    return std::unexpected(Error(errors::AssetMissing{reference.asset_uuid}));
  }
  Asset asset = std::move(**asset_read);
  if (auto touched = gateway::touch(db, asset); !touched) return std::unexpected(std::move(touched.error()));

  ZQ_DEBUG(kTarget, "Transformation Uuid", {"transformation", reference.transformation_uuid.to_string()});

  auto record = new_transformation(message.transformation);
  if (!record) return std::unexpected(std::move(record.error()));
  Transformation transformation = std::move(*record);

  const SnapshotId default_id{asset.key, Uuid::nil()};
  bool remove_default = false;
  Snapshot snapshot;
  if (reference.transformation_uuid.is_nil()) {
    auto showing = gateway::scan_references_of_snapshots(db, SnapshotIdSet{default_id});
    if (!showing) return std::unexpected(std::move(showing.error()));
    remove_default = gateway::difference(gateway::reference_keys(*showing), UuidSet{reference.key}).empty();
    auto created = new_snapshot(SnapshotId{asset.key, transformation.key});
    if (!created) return std::unexpected(std::move(created.error()));
    snapshot = std::move(*created);
  } else {
    const SnapshotId id{asset.key, reference.transformation_uuid};
    auto stored = gateway::get_snapshot(db, id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) {
      snapshot = std::move(**stored);
    } else {
      ZQ_INFO(kTarget, "Snapshot was not found. Creating a new one.", {"reference", message.uuid.to_string()},
              {"asset", reference.asset_uuid.to_string()}, {"snapshot", id.debug_string()});
      auto created = new_snapshot(id);
      if (!created) return std::unexpected(std::move(created.error()));
      snapshot = std::move(*created);
    }
    // The new values replace the stored transformation under its key.
    transformation.key = reference.transformation_uuid;
  }
  reference.transformation_uuid = transformation.key;

  rocksdb::WriteBatch batch;
  if (auto put = gateway::batch_put_transformation(batch, transformation); !put) {
    return std::unexpected(std::move(put.error()));
  }
  if (auto put = gateway::batch_put_reference(batch, reference); !put) return std::unexpected(std::move(put.error()));
  if (auto put = gateway::batch_put_snapshot(batch, snapshot); !put) return std::unexpected(std::move(put.error()));
  if (remove_default) gateway::batch_delete(batch, models::snapshot_key(default_id));
  if (auto written = gateway::batch_write(db, batch); !written) return std::unexpected(std::move(written.error()));

  ZQ_DEBUG(kTarget, "Successfully applied transformation", {"Reference", reference.key.to_string()},
           {"Asset", asset.key.to_string()}, {"Transformation", transformation.key.to_string()},
           {"Snapshot", snapshot.id().debug_string()});
  return TransformedReference{std::move(asset), std::move(transformation),
                              remove_default ? std::optional<SnapshotId>(default_id) : std::nullopt};
}

namespace {

Result<RemovedEntities> remove_without_purge(rocksdb::DB& db, const std::vector<Reference>& found) {
  RemovedEntities removed;
  SnapshotIdSet pairs;
  for (const Reference& reference : found) {
    pairs.insert(reference.snapshot_id());
    removed.references.insert(reference.key);
  }
  auto showing = gateway::scan_references_of_snapshots(db, pairs);
  if (!showing) return std::unexpected(std::move(showing.error()));
  // A pair that a remaining reference still shows keeps its snapshot.
  for (const Reference& reference : *showing) {
    if (!removed.references.contains(reference.key)) pairs.erase(reference.snapshot_id());
  }
  UuidSet transformations;
  for (const SnapshotId& pair : pairs) {
    if (!pair.transformation_uuid.is_nil()) transformations.insert(pair.transformation_uuid);
  }

  rocksdb::WriteBatch batch;
  for (const Uuid& key : removed.references) gateway::batch_delete(batch, models::reference_key(key));
  for (const SnapshotId& pair : pairs) gateway::batch_delete(batch, models::snapshot_key(pair));
  for (const Uuid& key : transformations) gateway::batch_delete(batch, models::transformation_key(key));
  if (auto written = gateway::batch_write(db, batch); !written) return std::unexpected(std::move(written.error()));
  removed.snapshots = std::move(pairs);
  return removed;
}

Result<RemovedEntities> remove_with_purge(rocksdb::DB& db, const std::vector<Reference>& found) {
  RemovedEntities removed;
  UuidSet asset_set;
  for (const Reference& reference : found) asset_set.insert(reference.asset_uuid);
  const std::vector<Uuid> asset_list(asset_set.begin(), asset_set.end());

  auto assets = gateway::get_assets_by_key(db, models::asset_keys(asset_list));
  if (!assets) return std::unexpected(std::move(assets.error()));
  removed.asset_urls = gateway::asset_paths(*assets);

  auto references = gateway::scan_references_of_assets(db, asset_set);
  if (!references) return std::unexpected(std::move(references.error()));
  removed.references = gateway::reference_keys(*references);

  auto snapshots = gateway::scan_snapshots_of_assets(db, asset_set);
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  if (auto touched = gateway::touch_each(db, *snapshots); !touched) {
    return std::unexpected(std::move(touched.error()));
  }

  UuidSet transformations;
  for (const Reference& reference : *references) transformations.insert(reference.transformation_uuid);
  for (const Snapshot& snapshot : *snapshots) transformations.insert(snapshot.transformation_uuid);
  transformations.erase(Uuid::nil());
  removed.snapshots = gateway::snapshot_ids(*snapshots);

  rocksdb::WriteBatch batch;
  for (const Uuid& key : removed.references) gateway::batch_delete(batch, models::reference_key(key));
  for (const SnapshotId& id : removed.snapshots) gateway::batch_delete(batch, models::snapshot_key(id));
  for (const Uuid& key : transformations) gateway::batch_delete(batch, models::transformation_key(key));
  for (const Uuid& key : asset_list) gateway::batch_delete(batch, models::asset_key(key));
  if (auto written = gateway::batch_write(db, batch); !written) return std::unexpected(std::move(written.error()));
  return removed;
}

}  // namespace

Result<RemovedEntities> remove_references(rocksdb::DB& db, const RemoveReferences& message) {
  auto read = gateway::get_references_by_key(db, models::reference_keys(message.uuids));
  if (!read) return std::unexpected(std::move(read.error()));
  const std::vector<Reference> found = present(std::move(*read));
  return message.purge_asset ? remove_with_purge(db, found) : remove_without_purge(db, found);
}

Result<Done> trigger_references(rocksdb::DB& db, const TriggerReferences& message) {
  const UuidSet distinct = gateway::distinct_uuids(message.uuids);
  const std::vector<Uuid> uuids(distinct.begin(), distinct.end());
  auto read = gateway::get_references_by_key(db, models::reference_keys(uuids));
  if (!read) return std::unexpected(std::move(read.error()));

  std::vector<Uuid> asset_uuids;
  for (const std::optional<Reference>& reference : *read) {
    if (reference) asset_uuids.push_back(reference->asset_uuid);
  }
  auto assets = gateway::get_assets_by_key(db, models::asset_keys(asset_uuids));
  if (!assets) return std::unexpected(std::move(assets.error()));
  if (auto touched = gateway::touch_assets(db, *assets); !touched) return std::unexpected(std::move(touched.error()));

  rocksdb::WriteBatch batch;
  for (std::size_t i = 0; i < asset_uuids.size(); ++i) {
    auto marked = mark_triggered(asset_uuids[i], std::move((*assets)[i]));
    if (!marked) return std::unexpected(std::move(marked.error()));
    if (!*marked) continue;
    if (auto put = gateway::batch_put_asset(batch, **marked); !put) return std::unexpected(std::move(put.error()));
  }
  if (auto written = gateway::batch_write(db, batch); !written) return std::unexpected(std::move(written.error()));
  return Done{};
}

Result<std::optional<Asset>> mark_triggered(const Uuid& asset_uuid, std::optional<Asset> asset) {
  if (!asset) {
    ZQ_INFO(kTarget, "Did not find asset for specified asset UUID.", {"asset_uuid", asset_uuid.to_string()});
    return std::optional<Asset>();
  }
  auto date = now();
  if (!date) return std::unexpected(std::move(date.error()));
  asset->date_triggered = *date;
  ZQ_DEBUG(kTarget, "Triggered asset.", {"asset_uuid", asset_uuid.to_string()}, {"date_triggered", *date});
  return asset;
}

Result<std::vector<Asset>> fetch_assets(rocksdb::DB& db) {
  auto assets = gateway::scan_assets(db);
  if (!assets) return assets;
  if (auto touched = gateway::touch_each(db, *assets); !touched) return std::unexpected(std::move(touched.error()));
  return assets;
}

Result<std::optional<Asset>> find_asset_by_path(rocksdb::DB& db, const FindAssetByPath& message) {
  auto matching = gateway::scan_assets_with_path(db, message.path);
  if (!matching) return std::unexpected(std::move(matching.error()));
  if (auto touched = gateway::touch_each(db, *matching); !touched) return std::unexpected(std::move(touched.error()));
  if (matching->empty()) return std::optional<Asset>();
  return std::optional<Asset>(std::move(matching->front()));
}

Result<ResetAssetSnapshots::Value> reset_asset_snapshots(rocksdb::DB& db, const ResetAssetSnapshots& message) {
  auto snapshots = gateway::scan_snapshots_of_assets(db, UuidSet{message.asset.key});
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  if (auto touched = gateway::touch_each(db, *snapshots); !touched) {
    return std::unexpected(std::move(touched.error()));
  }

  UuidSet transformation_set;
  bool untransformed = false;
  for (Snapshot& snapshot : *snapshots) {
    untransformed = untransformed || snapshot.transformation_uuid.is_nil();
    snapshot.width.reset();
    snapshot.height.reset();
    snapshot.state = models::SnapshotState::Scheduled;
    snapshot.num_tries = 0;
    transformation_set.insert(snapshot.transformation_uuid);
  }

  // The transformations are read before the reset is written, so that a
  // failed read is never answered for a reset that was stored.
  const std::vector<Uuid> transformation_uuids(transformation_set.begin(), transformation_set.end());
  auto transformations = gateway::get_transformations_by_key(db, models::transformation_keys(transformation_uuids));
  if (!transformations) return std::unexpected(std::move(transformations.error()));
  if (auto touched = gateway::touch_transformations(db, *transformations); !touched) {
    return std::unexpected(std::move(touched.error()));
  }

  rocksdb::WriteBatch batch;
  for (Snapshot& snapshot : *snapshots) {
    auto date = now();
    if (!date) return std::unexpected(std::move(date.error()));
    snapshot.date_modified = *date;
    if (auto put = gateway::batch_put_snapshot(batch, snapshot); !put) return std::unexpected(std::move(put.error()));
  }
  if (auto written = gateway::batch_write(db, batch); !written) return std::unexpected(std::move(written.error()));
  return ResetSnapshots{std::move(*transformations), untransformed};
}

Result<std::vector<ScheduledSnapshot>> fetch_scheduled(rocksdb::DB& db) {
  auto snapshots = gateway::scan_snapshots(db);
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  std::vector<ScheduledSnapshot> scheduled;
  for (const Snapshot& snapshot : *snapshots) {
    if (snapshot.state != models::SnapshotState::Scheduled) continue;
    auto asset = gateway::get_asset(db, snapshot.asset_uuid);
    if (!asset) return std::unexpected(std::move(asset.error()));
    if (!*asset) continue;
    std::optional<models::Transformation> transformation;
    if (!snapshot.transformation_uuid.is_nil()) {
      auto stored = gateway::get_transformation_by_key(db, models::transformation_key(snapshot.transformation_uuid));
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (!*stored) continue;
      transformation = std::move(*stored);
    }
    scheduled.push_back(ScheduledSnapshot{std::move(**asset), std::move(transformation)});
  }
  return scheduled;
}

namespace {

// The stored asset with the media information of a generation: the metadata
// fields come from the generator's report, everything else (path, trigger
// date, dates) stays as stored.
Asset with_media_information(Asset stored, const Asset& reported) {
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

Result<GenerationSaved> save_generation_result(rocksdb::DB& db, const SaveGenerationResult& message) {
  const SnapshotId id{message.asset.key, message.transformation_uuid.value_or(Uuid::nil())};
  auto read = gateway::get_snapshot(db, id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::unexpected(Error(errors::SnapshotNotFound{id}));

  GenerationSaved saved;
  saved.snapshot = std::move(**read);
  if (!message.url) {
    saved.snapshot.state = models::SnapshotState::Failed;
    saved.snapshot.count_failed_try();
  } else {
    saved.snapshot.state = models::SnapshotState::Finished;
    saved.snapshot.url = *message.url;
  }

  auto stored = gateway::get_asset(db, message.asset.key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Merge into the asset as it is stored now, so that what changed since the
  // caller read it (a trigger, an access) is kept.
  saved.asset = *stored ? with_media_information(**stored, message.asset) : message.asset;
  const bool store_asset = !*stored || !same_asset(saved.asset, **stored);

  // Read before the batch is written, so that a failed read is never
  // answered for a result that was stored.
  auto references = gateway::scan_references_of_snapshot(db, id);
  if (!references) return std::unexpected(std::move(references.error()));
  saved.references = std::move(*references);

  rocksdb::WriteBatch batch;
  auto date = now();
  if (!date) return std::unexpected(std::move(date.error()));
  saved.snapshot.date_modified = *date;
  if (auto put = gateway::batch_put_snapshot(batch, saved.snapshot); !put) {
    return std::unexpected(std::move(put.error()));
  }
  if (store_asset) {
    auto asset_date = now();
    if (!asset_date) return std::unexpected(std::move(asset_date.error()));
    saved.asset.date_modified = *asset_date;
    if (auto put = gateway::batch_put_asset(batch, saved.asset); !put) return std::unexpected(std::move(put.error()));
  }
  if (auto written = gateway::batch_write(db, batch); !written) return std::unexpected(std::move(written.error()));
  return saved;
}

}  // namespace quorvel::db::service

namespace quorvel::db::actor {

Result<FetchedAll> fetch_all(rocksdb::DB& db) {
  FetchedAll all;
  auto references = gateway::scan_references(db);
  if (!references) return std::unexpected(std::move(references.error()));
  all.references = std::move(*references);

  auto assets = service::fetch_assets(db);
  if (!assets) return std::unexpected(std::move(assets.error()));
  all.assets = std::move(*assets);

  auto snapshots = gateway::scan_snapshots(db);
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  if (auto touched = gateway::touch_each(db, *snapshots); !touched) {
    return std::unexpected(std::move(touched.error()));
  }
  all.snapshots = std::move(*snapshots);

  ZQ_DEBUG("quorvel::db::actor", "Fetched references, assets, and snapshots.",
           {"num_references", all.references.size()}, {"num_assets", all.assets.size()},
           {"num_snapshots", all.snapshots.size()});
  return all;
}

}  // namespace quorvel::db::actor
