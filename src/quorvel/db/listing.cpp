/*
 * Writes and sizes the wire bytes of listing entries from snapshot and asset shapes. parts_of
 * chooses an entry's arm and contents once. The size helpers nest field() around that choice, and
 * append_entry writes the same layers in the same order, so entry_size matches the bytes it
 * appends. Each field key is a single byte, which the small field numbers allow.
 */
#include "quorvel/db/listing.h"

#include <algorithm>
#include <bit>

#include "proto/plaxen.h"
#include "quorvel/model/conversions.h"
#include "quorvel/model/failure_codes.h"

namespace quorvel::db::listing {

namespace {

using model::kAssetMissingWithoutThumbnail;
using model::kAssetMissingWithThumbnail;
using model::kGenerationFailed;
using model::SnapshotState;

// Field numbers, as the host protocol numbers them.
constexpr std::uint32_t kEntryField = 1;       // StartResponse.references
// Every field number here is at most 4, so number<<3 joined with the wire type fits the one key
// byte that put_key writes and field counts.
constexpr std::uint32_t kUuidField = 1;        // MediaReferenceState.uuid
constexpr std::uint32_t kReadyArm = 2;         // MediaReferenceState.ready
constexpr std::uint32_t kFailedArm = 3;        // MediaReferenceState.failed
constexpr std::uint32_t kScheduledArm = 4;     // MediaReferenceState.scheduled
constexpr std::uint32_t kMetadataField = 1;    // SnapshotReady.metadata
constexpr std::uint32_t kThumbnailField = 2;   // SnapshotReady.thumbnail
constexpr std::uint32_t kUrlField = 1;         // Thumbnail.url
constexpr std::uint32_t kCodeField = 1;        // SnapshotFailed.code

// A length-delimited field with a one-byte key: key, length, body.
std::size_t field(std::size_t body) noexcept { return 1 + varint_size(body) + body; }

// What an entry's state is made of.
struct Parts {
  std::uint32_t arm = kScheduledArm;
  std::int32_t code = 0;              // failed
  const std::string* media_info = nullptr;  // ready
  const std::string* url = nullptr;   // ready with a file
  bool thumbnail = false;             // ready with a file (its url may be empty)
};

// A missing snapshot record reads as a failed generation. A finished snapshot without its asset
// fails with a code that tells whether it had a file. Only a finished snapshot with its asset is
// ready, and its pointers point into the shapes.
Parts parts_of(const SnapshotShape* snapshot, const AssetShape* asset) noexcept {
  if (snapshot == nullptr) return {kFailedArm, kGenerationFailed};
  switch (snapshot->state) {
    case SnapshotState::Scheduled:
      return {kScheduledArm};
    case SnapshotState::Failed:
      return {kFailedArm, kGenerationFailed};
    case SnapshotState::Finished:
      break;
  }
  if (asset == nullptr)
    return {kFailedArm, snapshot->url ? kAssetMissingWithThumbnail : kAssetMissingWithoutThumbnail};
  return {kReadyArm, 0, &asset->media_info, snapshot->url ? &*snapshot->url : nullptr, snapshot->url.has_value()};
}

// An empty path leaves the Thumbnail message empty, with no url field.
std::size_t thumbnail_body(std::size_t url_bytes) noexcept { return url_bytes == 0 ? 0 : field(url_bytes); }

std::size_t ready_body(std::size_t media_info_bytes, std::optional<std::size_t> url_bytes) noexcept {
  return field(media_info_bytes) + (url_bytes ? field(thumbnail_body(*url_bytes)) : 0);
}

// A failed arm is a key byte plus the code's varint. A scheduled arm has an empty body, though
// append_entry still writes its key and a zero length.
std::size_t arm_body(const Parts& p) noexcept {
  switch (p.arm) {
    case kFailedArm:
      return 1 + varint_size(p.code);
    case kReadyArm:
      return ready_body(p.media_info->size(), p.thumbnail ? std::optional<std::size_t>(p.url->size()) : std::nullopt);
    default:
      return 0;
  }
}

std::size_t state_body(std::size_t arm_body) noexcept { return field(model::Uuid::kTextLength) + field(arm_body); }

// Writes seven bits per byte, low group first, with the high bit set on all but the last byte: 300
// gives 0xAC then 0x02.
void put_varint(zq::wire::Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_key(zq::wire::Bytes& out, std::uint32_t number, std::uint32_t wire_type) {
  out.push_back(static_cast<std::uint8_t>(number << 3 | wire_type));
}

void put_bytes(zq::wire::Bytes& out, std::uint32_t number, std::string_view bytes) {
  put_key(out, number, 2);
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// Rounds the bit count up to groups of seven, and value|1 gives zero one byte. 300 has 9 bits, so
// (9+6)/7 = 2.
std::size_t varint_size(std::uint64_t value) noexcept {
  return (static_cast<std::size_t>(std::bit_width(value | 1)) + 6) / 7;
}

// has_metadata is set once a media type or a width is present.
AssetShape AssetShape::of(const model::Asset& asset) {
  const zq::wire::Bytes info = zq::wire::encode(model::asset_media_info(asset));
  return AssetShape{std::string(info.begin(), info.end()), asset.media_type.has_value() || asset.width.has_value()};
}

std::size_t entry_size(const SnapshotShape* snapshot, const AssetShape* asset) noexcept {
  return field(state_body(arm_body(parts_of(snapshot, asset))));
}

// Without an asset the entry stays failed and gains nothing. Otherwise a ready entry with a
// thumbnail is sized: the MediaInfo plus kMetadataAllowance while no metadata is reported, and the
// longer of the given path and the current one. Taking the max with the current size keeps the
// result at least entry_size.
std::size_t projected_entry_size(const SnapshotShape* snapshot, const AssetShape* asset,
                                 std::size_t thumbnail_url_bytes) noexcept {
  const std::size_t now = entry_size(snapshot, asset);
  if (asset == nullptr) return now;
  const std::size_t metadata = asset->media_info.size() + (asset->has_metadata ? 0 : kMetadataAllowance);
  std::size_t url = thumbnail_url_bytes;
  if (snapshot != nullptr && snapshot->url) url = std::max(url, snapshot->url->size());
  return std::max(now, field(state_body(field(ready_body(metadata, url)))));
}

// Each length is known before its bytes are written, so nothing is patched afterward. The write
// order must match the sums in entry_size.
void append_entry(zq::wire::Bytes& out, const model::Uuid& reference, const SnapshotShape* snapshot,
                  const AssetShape* asset) {
  const Parts p = parts_of(snapshot, asset);
  const std::size_t arm = arm_body(p);
  put_key(out, kEntryField, 2);
  put_varint(out, state_body(arm));
  put_bytes(out, kUuidField, reference.to_string());
  put_key(out, p.arm, 2);
  put_varint(out, arm);
  switch (p.arm) {
    case kFailedArm:
      put_key(out, kCodeField, 0);
      put_varint(out, p.code);
      break;
    case kReadyArm:
      put_bytes(out, kMetadataField, *p.media_info);
      // A file with an empty path still writes the thumbnail key and a zero length.
      if (p.thumbnail) {
        put_key(out, kThumbnailField, 2);
        put_varint(out, thumbnail_body(p.url->size()));
        if (!p.url->empty()) put_bytes(out, kUrlField, *p.url);
      }
      break;
    default:
      break;
  }
}

}  // namespace quorvel::db::listing
