// The codes of a reference's `failed` state (MediaReferenceState.failed, a
// SnapshotFailed) as the host reads them. The catalogue writes them into a
// listing from its index (db/listing.h), the workspace into the states it
// builds from records (workspace/reference_state.h).
#pragma once

#include <cstdint>

namespace quorvel::model {

// The generation failed, or the reference has no snapshot record.
inline constexpr std::int32_t kGenerationFailed = 500;
// The snapshot is finished with a file, but the asset record is missing.
inline constexpr std::int32_t kAssetMissingWithThumbnail = 502;
// The snapshot is finished without a file, and the asset record is missing.
inline constexpr std::int32_t kAssetMissingWithoutThumbnail = 503;

}  // namespace quorvel::model
