/*
 * Builds the two texts of a SnapshotId: the hyphen-joined 73-character form used in keys and the
 * parenthesized debug form.
 */
#include "quorvel/model/snapshot_id.h"

namespace quorvel::model {

std::string SnapshotId::to_string() const {
  std::string out;
  out.reserve(2 * Uuid::kTextLength + 1);
  asset_uuid.append_to(out);
  out += '-';
  transformation_uuid.append_to(out);
  return out;
}

std::string SnapshotId::debug_string() const {
  std::string out = "(";
  asset_uuid.append_to(out);
  out += ", ";
  transformation_uuid.append_to(out);
  out += ')';
  return out;
}

}  // namespace quorvel::model
