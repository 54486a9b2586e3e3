// The catalogue record of one rendered thumbnail of one asset with one
// transformation (or none), identified by its SnapshotId.
//
// Stored as a compact JSON object with its 10 fields in declaration order
// (to_json / snapshot_from_json), under "quorvel::db::models::snapshot::Snapshot:"
// and the SnapshotId text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/model/clock.h"
#include "quorvel/model/enums.h"
#include "quorvel/model/json/json_error.h"
#include "quorvel/model/snapshot_id.h"

namespace quorvel::model {

struct Snapshot {
  static constexpr std::string_view kTypePath = "quorvel::db::models::snapshot::Snapshot";

  Uuid asset_uuid;
  Uuid transformation_uuid;  // nil for the untransformed snapshot
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> url;  // the JPEG file, once a generation succeeded
  SnapshotState state = SnapshotState::Scheduled;
  std::uint8_t num_tries = 0;  // failed generations since made or last reset
  Date date_created = 0;
  Date date_modified = 0;
  Date date_last_accessed = 0;

  // A new snapshot in state Scheduled, all three dates from one clock reading.
  static std::expected<Snapshot, ClockError> create(const SnapshotId& id);

  SnapshotId id() const noexcept { return SnapshotId{asset_uuid, transformation_uuid}; }

  // Counts one more failed generation; stays at 255 rather than wrapping.
  void count_failed_try() noexcept {
    if (num_tries != UINT8_MAX) ++num_tries;
  }

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

std::string record_key(const Snapshot& snapshot);
std::string snapshot_key(const SnapshotId& id);

// Fails only for a url that is not valid UTF-8.
std::expected<std::string, JsonError> to_json(const Snapshot& snapshot);
std::expected<Snapshot, JsonError> snapshot_from_json(std::string_view json);

}  // namespace quorvel::model
