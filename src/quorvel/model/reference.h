// The catalogue record of one media reference of the host: it shows an asset,
// rendered with a transformation or (nil transformation_uuid) without one.
//
// Stored as a compact JSON object (to_json / reference_from_json) under
// "quorvel::db::models::reference::Reference:" and its UUID.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quorvel/model/json/json_error.h"
#include "quorvel/model/snapshot_id.h"
#include "quorvel/model/uuid.h"

namespace quorvel::model {

struct Reference {
  static constexpr std::string_view kTypePath = "quorvel::db::models::reference::Reference";

  Uuid key;
  Uuid asset_uuid;
  Uuid transformation_uuid;  // nil when the reference has no transformation

  SnapshotId snapshot_id() const noexcept { return SnapshotId{asset_uuid, transformation_uuid}; }

  // "Reference { key: ..., asset_uuid: ..., transformation_uuid: ... }"
  std::string debug_string() const;

  friend bool operator==(const Reference&, const Reference&) = default;
};

std::string record_key(const Reference& reference);
std::string reference_key(const Uuid& key);
std::vector<std::string> reference_keys(std::span<const Uuid> keys);

std::expected<std::string, JsonError> to_json(const Reference& reference);  // never fails
std::expected<Reference, JsonError> reference_from_json(std::string_view json);

}  // namespace quorvel::model

template <>
struct fmt::formatter<quorvel::model::Reference> : fmt::formatter<std::string> {
  auto format(const quorvel::model::Reference& r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(r.debug_string(), ctx);
  }
};
