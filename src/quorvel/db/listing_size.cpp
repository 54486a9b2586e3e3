#include "quorvel/db/listing_size.h"

#include <algorithm>
#include <bit>

#include "proto/plaxen.h"
#include "proto/wire.h"
#include "quorvel/db/models/conversions.h"
#include "quorvel/db/models/uuid.h"

namespace quorvel::db::listing {

namespace {

using models::SnapshotState;

// A length-delimited field with a one-byte key: key, length, body.
std::size_t field(std::size_t body) noexcept { return 1 + varint_size(body) + body; }

// The arm of a failed state: SnapshotFailed { code } with a code of 500, 502
// or 503, each a two-byte varint.
constexpr std::size_t kFailedArm = 1 + 1 + (1 + 2);
// The arm of a scheduled state: an empty SnapshotScheduled.
constexpr std::size_t kScheduledArm = 1 + 1;

std::size_t ready_arm(std::size_t media_info_bytes, std::optional<std::size_t> url_bytes) noexcept {
  std::size_t ready = field(media_info_bytes);
  if (url_bytes) {
    // Thumbnail { url }: an empty url is a default and not written.
    ready += field(*url_bytes == 0 ? 0 : field(*url_bytes));
  }
  return field(ready);
}

std::size_t entry_of(std::size_t arm) noexcept {
  const std::size_t uuid = field(models::Uuid::kTextLength);
  return field(uuid + arm);
}

}  // namespace

std::size_t varint_size(std::uint64_t value) noexcept {
  return (static_cast<std::size_t>(std::bit_width(value | 1)) + 6) / 7;
}

AssetShape asset_shape(const models::Asset& asset) {
  return AssetShape{zq::wire::encoded_len(models::asset_media_info(asset)),
                    asset.media_type.has_value() || asset.width.has_value()};
}

std::size_t entry_size(const std::optional<SnapshotShape>& snapshot, const std::optional<AssetShape>& asset) noexcept {
  if (!snapshot) return entry_of(kFailedArm);
  switch (snapshot->state) {
    case SnapshotState::Scheduled:
      return entry_of(kScheduledArm);
    case SnapshotState::Failed:
      return entry_of(kFailedArm);
    case SnapshotState::Finished:
      break;
  }
  if (!asset) return entry_of(kFailedArm);
  return entry_of(ready_arm(asset->media_info_bytes, snapshot->url_bytes));
}

std::size_t projected_entry_size(const std::optional<SnapshotShape>& snapshot,
                                 const std::optional<AssetShape>& asset,
                                 std::size_t thumbnail_url_bytes) noexcept {
  const std::size_t now = entry_size(snapshot, asset);
  if (!asset) return now;
  const std::size_t metadata = asset->media_info_bytes + (asset->has_metadata ? 0 : kMetadataAllowance);
  std::size_t url = thumbnail_url_bytes;
  if (snapshot && snapshot->url_bytes) url = std::max(url, *snapshot->url_bytes);
  return std::max(now, entry_of(ready_arm(metadata, url)));
}

}  // namespace quorvel::db::listing
