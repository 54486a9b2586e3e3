// The catalogue messages that a workspace sends to its database actor.
// Every message is answered exactly once: Reply is Result<Value>, the value
// of a success or the db::Error of a failure.
//
// The messages that own memory have constructors, so that they may be built
// as temporaries inside a co_await (g++ 12 mishandles temporary aggregates
// there; see actor/actor.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "proto/wire.h"
#include "proto/zq_data.h"
#include "quorvel/db/error.h"
#include "quorvel/db/file_stamps.h"
#include "quorvel/db/gateway.h"
#include "quorvel/model/asset.h"
#include "quorvel/model/reference.h"
#include "quorvel/model/snapshot.h"
#include "quorvel/model/transformation.h"

namespace quorvel::db {

// Nothing but success.
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};

struct AddedReference {
  model::Asset asset;        // the asset used (touched when it was found)
  model::Snapshot snapshot;  // its untransformed snapshot
  model::Reference reference;
  bool asset_created = false;
  bool snapshot_created = false;
};

struct AddReference {
  using Value = AddedReference;
  using Reply = Result<Value>;
  AddReference() = default;
  AddReference(model::Uuid uuid_, std::filesystem::path url_) : uuid(uuid_), url(std::move(url_)) {}
  model::Uuid uuid;           // the host's UUID of the new reference
  std::filesystem::path url;   // the media file
};

struct DuplicateReference {
  using Value = Done;
  using Reply = Result<Value>;
  model::Uuid source_uuid;
  model::Uuid dest_uuid;
};

struct TransformedReference {
  model::Asset asset;
  model::Transformation transformation;  // as stored
  std::optional<model::SnapshotId> removed_default_snapshot;
};

struct TransformReference {
  using Value = TransformedReference;
  using Reply = Result<Value>;
  TransformReference() = default;
  TransformReference(zq::data::Transformation transformation_, model::Uuid uuid_)
      : transformation(std::move(transformation_)), uuid(uuid_) {}
  zq::data::Transformation transformation;
  model::Uuid uuid;  // the reference
};

struct RemovedEntities {
  UuidSet references;        // references deleted
  SnapshotIdSet snapshots;   // snapshot records deleted
  PathSetOfPaths asset_urls; // paths of the purged assets that were found
};

struct RemoveReferences {
  using Value = RemovedEntities;
  using Reply = Result<Value>;
  RemoveReferences() = default;
  RemoveReferences(std::vector<model::Uuid> uuids_, bool purge_asset_)
      : uuids(std::move(uuids_)), purge_asset(purge_asset_) {}
  std::vector<model::Uuid> uuids;
  bool purge_asset = false;
};

struct TriggerReferences {
  using Value = Done;
  using Reply = Result<Value>;
  TriggerReferences() = default;
  TriggerReferences(std::vector<model::Uuid> uuids_) : uuids(std::move(uuids_)) {}  // NOLINT: implicit on purpose
  std::vector<model::Uuid> uuids;
};

struct FetchedAll {
  std::vector<model::Reference> references;
  std::vector<model::Asset> assets;
  std::vector<model::Snapshot> snapshots;
};

struct FetchAll {
  using Value = FetchedAll;
  using Reply = Result<Value>;
};

// The show's listing, built and encoded on the database thread so that no
// listing holds up the event loop: `encode` turns every reference, asset and
// snapshot (as FetchAll gives them, touched alike) into the encoded entries of
// the listing. A listing whose entries would pass `max_bytes` is refused at
// once, before anything is read, when the store's index knows its size.
struct FetchListing {
  using Encode = std::function<zq::wire::Bytes(FetchedAll)>;
  struct Value {
    std::optional<zq::wire::Bytes> entries;  // absent when over max_bytes
    std::size_t entries_bytes = 0;           // their size, also when refused
  };
  using Reply = Result<Value>;
  FetchListing() = default;
  FetchListing(std::size_t max_bytes_, Encode encode_) : max_bytes(max_bytes_), encode(std::move(encode_)) {}
  std::size_t max_bytes = 0;
  Encode encode;
};

struct FetchAssets {
  using Value = std::vector<model::Asset>;
  using Reply = Result<Value>;
};

struct FindAssetByPath {
  using Value = std::optional<model::Asset>;
  using Reply = Result<Value>;
  FindAssetByPath() = default;
  FindAssetByPath(std::filesystem::path path_) : path(std::move(path_)) {}  // NOLINT: implicit on purpose
  std::filesystem::path path;
};

// The answer of ResetAssetSnapshots.
struct ResetSnapshots {
  // One entry per distinct transformation of the asset's snapshots; empty
  // where no record is stored (always for the untransformed snapshot).
  std::vector<std::optional<model::Transformation>> transformations;
  // Whether the asset has an untransformed snapshot (reset too): the
  // transformations alone cannot tell, and its generation must be requested
  // as well.
  bool untransformed = false;
};

struct ResetAssetSnapshots {
  using Value = ResetSnapshots;
  using Reply = Result<Value>;
  ResetAssetSnapshots() = default;
  ResetAssetSnapshots(model::Asset asset_) : asset(std::move(asset_)) {}  // NOLINT: implicit on purpose
  model::Asset asset;  // only its key is used
};

// A snapshot in state Scheduled, with what its generation needs.
struct ScheduledSnapshot {
  model::Asset asset;
  std::optional<model::Transformation> transformation;  // absent for the untransformed snapshot
};

// Every snapshot in state Scheduled whose asset record (and transformation
// record, for a transformed one) exists, in key order; nothing is written.
// A workspace requests them again when it starts: a generation that was
// pending when the service stopped left them so.
struct FetchScheduled {
  using Value = std::vector<ScheduledSnapshot>;
  using Reply = Result<Value>;
};

struct GenerationSaved {
  model::Asset asset;
  model::Snapshot snapshot;  // as stored
  std::vector<model::Reference> references;  // those showing the snapshot, in key order
};

// The outcome of one generation: absent when it failed; present without a
// path when it succeeded without writing a file; present with the path of the
// snapshot file it wrote.
using GenerationOutcome = std::optional<std::optional<std::string>>;

struct SaveGenerationResult {
  using Value = GenerationSaved;
  using Reply = Result<Value>;
  SaveGenerationResult() = default;
  SaveGenerationResult(model::Asset asset_, GenerationOutcome url_, std::optional<model::Uuid> transformation_uuid_,
                       std::optional<FileStamps> stamps_ = std::nullopt)
      : asset(std::move(asset_)),
        url(std::move(url_)),
        transformation_uuid(transformation_uuid_),
        stamps(std::move(stamps_)) {}
  model::Asset asset;  // the asset with the generator's media information filled in
  GenerationOutcome url;
  std::optional<model::Uuid> transformation_uuid;  // absent for the untransformed snapshot
  // The media file as it was when it was handed to the generator; recorded
  // for the snapshot in the same batch (file_stamps.h). Absent: left as it is.
  std::optional<FileStamps> stamps;
};

// Every asset (or, with `only`, those of these keys that exist) with its
// snapshots and the stamps recorded for each (file_stamps.h), in key order.
// Nothing is written: unlike the record operations, this read touches
// nothing, so that a periodic check of the files does not rewrite the
// catalogue.
struct FetchFileStamps {
  using Value = std::vector<AssetFile>;
  using Reply = Result<Value>;
  FetchFileStamps() = default;
  explicit FetchFileStamps(std::vector<model::Uuid> only_) : only(std::move(only_)) {}
  std::optional<std::vector<model::Uuid>> only;
};

// Stamps for snapshots that have none yet (rendered by a build that kept
// none), or whose file's status alone changed since: each is written when its
// snapshot record exists and either no stamps are recorded for it, or the
// recorded ones differ only in the status-change time and carry the same
// fingerprint as the new ones; all in one batch, the others are passed over.
// Answers how many were written.
struct AdoptFileStamps {
  using Value = std::size_t;
  using Reply = Result<Value>;
  AdoptFileStamps() = default;
  explicit AdoptFileStamps(std::vector<std::pair<model::SnapshotId, FileStamps>> stamps_)
      : stamps(std::move(stamps_)) {}
  std::vector<std::pair<model::SnapshotId, FileStamps>> stamps;
};

}  // namespace quorvel::db
