// A show's listing on the wire, made and weighed from what the catalogue
// index keeps, without building it state by state.
//
// A Start or ChangeShowDirectory reply carries one MediaReferenceState per
// reference, in key order. Each state is the reference's UUID and one arm
// chosen by the snapshot it shows: scheduled, failed (no snapshot record, a
// failed generation, or a finished snapshot whose asset is missing) or ready
// (the asset's MediaInfo and, when the snapshot has a file, its path). So an
// entry follows from two shapes, which the index keeps for every snapshot and
// asset it holds:
//
//   SnapshotShape  the snapshot's state and its file path, if any
//   AssetShape     the asset's MediaInfo, encoded as the host is shown it
//
// append_entry writes the exact bytes of one reference's entry (its field key,
// length and state), entry_size their count: the catalogue knows a listing's
// size before anyone builds it. projected_entry_size is what the entry may grow
// to once its snapshot is ready: the asset's metadata (a fixed allowance while
// none has been reported) and the thumbnail's path. The catalogue admits a new
// reference only while the projected listing of the show still fits one
// packet, so that the show always opens.
//
// The workspace builds the same states from records (workspace/
// reference_state.h), for stores without an index; its tests check that both
// give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "proto/wire.h"
#include "quorvel/model/asset.h"
#include "quorvel/model/enums.h"
#include "quorvel/model/snapshot.h"
#include "quorvel/model/uuid.h"

namespace quorvel::db::listing {

// Room kept in a projection for the metadata that a generation has not yet
// reported: frame size, rate, duration, channels and a codec name take about
// 30 bytes, the rest leaves a short title or artist room.
inline constexpr std::size_t kMetadataAllowance = 48;

// Room kept beside the listing itself for the reply around it: its envelope,
// and a header id of up to about 100 bytes.
inline constexpr std::size_t kReplyAllowance = 128;

// The snapshot a reference shows, as far as its listing entry is concerned.
struct SnapshotShape {
  model::SnapshotState state = model::SnapshotState::Scheduled;
  std::optional<std::string> url;  // its file's path, when it has one

  static SnapshotShape of(const model::Snapshot& snapshot) { return {snapshot.state, snapshot.url}; }
  friend bool operator==(const SnapshotShape&, const SnapshotShape&) = default;
};

// The asset a reference shows, as far as its listing entry is concerned.
struct AssetShape {
  std::string media_info;     // its MediaInfo, encoded
  bool has_metadata = false;  // a generation has reported on it

  static AssetShape of(const model::Asset& asset);
  friend bool operator==(const AssetShape&, const AssetShape&) = default;
};

std::size_t varint_size(std::uint64_t value) noexcept;

// The exact size of one reference's entry in a listing (field key, length and
// MediaReferenceState), for a reference that shows `snapshot` (null: no
// record) of `asset` (null: not stored).
std::size_t entry_size(const SnapshotShape* snapshot, const AssetShape* asset) noexcept;

// What the entry may weigh once its snapshot is ready with a file whose path
// is `thumbnail_url_bytes` long: never less than entry_size. `asset_bytes`
// stands for the size of the asset's MediaInfo (for an asset not yet stored).
std::size_t projected_entry_size(const SnapshotShape* snapshot, const AssetShape* asset,
                                 std::size_t thumbnail_url_bytes) noexcept;

// Appends the entry of `reference` (as entry_size describes it).
void append_entry(zq::wire::Bytes& out, const model::Uuid& reference, const SnapshotShape* snapshot,
                  const AssetShape* asset);

}  // namespace quorvel::db::listing
