// The identity of a snapshot: the asset's key and the transformation's key, the
// nil UUID standing for "no transformation".
//
// Its text (73 characters: asset, "-", transformation) names the snapshot's
// record key and its JPEG file; its debug form "(asset, transformation)" is what
// log fields and error texts show.
#pragma once

#include <compare>
#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "quorvel/model/uuid.h"

namespace quorvel::model {

struct SnapshotId {
  Uuid asset_uuid;
  Uuid transformation_uuid;  // nil for the untransformed snapshot

  std::string to_string() const;
  std::string debug_string() const;

  friend constexpr bool operator==(const SnapshotId&, const SnapshotId&) = default;
  friend constexpr auto operator<=>(const SnapshotId&, const SnapshotId&) = default;
};

}  // namespace quorvel::model

template <>
struct std::hash<quorvel::model::SnapshotId> {
  std::size_t operator()(const quorvel::model::SnapshotId& id) const noexcept {
    const std::size_t a = std::hash<quorvel::model::Uuid>{}(id.asset_uuid);
    const std::size_t t = std::hash<quorvel::model::Uuid>{}(id.transformation_uuid);
    return a ^ (t + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
  }
};

template <>
struct fmt::formatter<quorvel::model::SnapshotId> : fmt::formatter<std::string> {
  // {} gives the debug form, the one log fields and error texts use.
  auto format(const quorvel::model::SnapshotId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(id.debug_string(), ctx);
  }
};
