// What a show's listing weighs on the wire, computed from the catalogue's
// records without building the listing.
//
// A Start or ChangeShowDirectory reply carries one MediaReferenceState per
// reference. Each state is the reference's UUID and one arm chosen by the
// snapshot it shows: scheduled, failed (no snapshot record, a failed
// generation, or a finished snapshot whose asset is missing) or ready (the
// asset's MediaInfo and, when the snapshot has a file, its path). Its size
// therefore follows from three facts, which the catalogue index keeps for
// every reference it holds:
//
//   the snapshot's state and the byte length of its file path, if any
//   whether the asset is stored, and the encoded size of its MediaInfo
//
// entry_size gives the exact bytes of one reference's entry in the listing
// (its field key, length and state), which is how the catalogue knows a
// listing's size before anyone builds it. projected_entry_size is what that
// entry may grow to once its snapshot is ready: the asset's metadata (a fixed
// allowance while none has been reported) and the thumbnail's path. The
// catalogue admits a new reference only while the projected listing of the
// show still fits one packet, so that the show always opens.
//
// The workspace builds the states themselves (workspace/reference_state.h);
// its tests check these sizes against the encoded states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quorvel/db/models/asset.h"
#include "quorvel/db/models/enums.h"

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
  models::SnapshotState state = models::SnapshotState::Scheduled;
  std::optional<std::size_t> url_bytes;  // the length of its file path, when it has one
  friend bool operator==(const SnapshotShape&, const SnapshotShape&) = default;
};

// The asset a reference shows, as far as its listing entry is concerned.
struct AssetShape {
  std::size_t media_info_bytes = 0;  // encoded size of its MediaInfo
  bool has_metadata = false;         // a generation has reported on it
  friend bool operator==(const AssetShape&, const AssetShape&) = default;
};

std::size_t varint_size(std::uint64_t value) noexcept;

// The encoded size of the asset's MediaInfo as the host is shown it.
AssetShape asset_shape(const models::Asset& asset);

// The exact size of one reference's entry in a listing (field key, length and
// MediaReferenceState), for a reference that shows `snapshot` (none: no
// record) of `asset` (none: not stored).
std::size_t entry_size(const std::optional<SnapshotShape>& snapshot, const std::optional<AssetShape>& asset) noexcept;

// What the entry may weigh once its snapshot is ready with a file whose path
// is `thumbnail_url_bytes` long: never less than entry_size.
std::size_t projected_entry_size(const std::optional<SnapshotShape>& snapshot,
                                 const std::optional<AssetShape>& asset,
                                 std::size_t thumbnail_url_bytes) noexcept;

}  // namespace quorvel::db::listing
