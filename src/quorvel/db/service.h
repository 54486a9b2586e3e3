// The catalogue operations that the database actor runs for its messages.
// Each takes the open database and its message and gives the message's reply
// or a db::Error. Operations that change records stage every change in one
// write batch written at their end; the touches of the records they read are
// direct writes made before it.
#pragma once

#include "quorvel/db/error.h"
#include "quorvel/db/messages.h"
#include "quorvel/db/store.h"

namespace quorvel::db::service {

// Records a new reference to a media file, with the file's asset and its
// untransformed snapshot where they are new.
Result<AddedReference> add_reference(Store& store, const AddReference& message);

// Stores a copy of a reference under another UUID (replacing what is there).
Result<Done> duplicate_reference(Store& store, const DuplicateReference& message);

// Stores the host's transformation of a reference, gives the reference the
// snapshot of that transformation and retires the untransformed snapshot when
// no other reference shows it.
Result<TransformedReference> transform_reference(Store& store, const TransformReference& message);

// Deletes references with what no remaining reference needs, or, with
// purge_asset, everything of their assets and the assets themselves.
Result<RemovedEntities> remove_references(Store& store, const RemoveReferences& message);

// Stamps the assets behind the references with the current date_triggered.
Result<Done> trigger_references(Store& store, const TriggerReferences& message);

// The asset read for `asset_uuid`, stamped with the current date_triggered,
// or none (logged) when no asset was found.
Result<std::optional<model::Asset>> mark_triggered(const model::Uuid& asset_uuid,
                                                    std::optional<model::Asset> asset);

// Every asset, in key order (touched).
Result<std::vector<model::Asset>> fetch_assets(Store& store);

// The asset of a media file, the one with the lowest key among equal paths;
// every matching asset is touched.
Result<std::optional<model::Asset>> find_asset_by_path(Store& store, const FindAssetByPath& message);

// Puts every snapshot of the asset back to Scheduled and answers the
// transformations they are rendered with.
Result<ResetAssetSnapshots::Value> reset_asset_snapshots(Store& store, const ResetAssetSnapshots& message);

// The scheduled snapshots with their assets and transformations (FetchScheduled).
Result<std::vector<ScheduledSnapshot>> fetch_scheduled(Store& store);

// The listing of the show, encoded (see FetchListing).
Result<FetchListing::Value> fetch_listing(Store& store, const FetchListing& message);

// Records the outcome of one generation and the asset's media information.
Result<GenerationSaved> save_generation_result(Store& store, const SaveGenerationResult& message);

// True when the two assets are equal field by field as the generation
// bookkeeping compares them: url by path equality, floats as floats (a NaN is
// unequal to everything), every date included.
bool same_asset(const model::Asset& a, const model::Asset& b) noexcept;

// Every reference, asset and snapshot, each list in key order; the assets and
// snapshots are touched.
Result<FetchedAll> fetch_all(Store& store);

}  // namespace quorvel::db::service
