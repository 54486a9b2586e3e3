// db::Error, the error of every catalogue operation. Each variant carries its
// cause and prints a fixed text with the cause appended:
//
//   RocksDB                 "Database error " + the store error's debug form
//   InvalidKey              "Can't deserealize key " + the UTF-8 decoding error
//   Serialize               "Serialization error " + the JSON error
//   AssetMissing            "Asset missing: " + UUID
//   ReferenceAlreadyExists  "Reference with the specified ID already exists: " + Reference debug text
//   SourceReferenceMissing  "Source reference missing: " + UUID
//   SnapshotNotFound        "Snapshot missing: " + "(asset, transformation)"
//   TimeWentBackwards       "Time went backwards" (the clock reads before the epoch)
//   ThreadStart             "Can't start database thread: " + the system's text
//   ShowFull                "Show is full: ..." (one more reference would let the listing
//                           outgrow a packet; see listing.h)
//
// The texts reach the host inside the workspace's own error texts, so they are
// kept exactly as they are, spelling included.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quorvel/model/clock.h"
#include "quorvel/model/json/json_error.h"
#include "quorvel/model/reference.h"
#include "quorvel/model/snapshot_id.h"
#include "quorvel/model/uuid.h"
#include "quorvel/db/store_error.h"
#include "quorvel/db/text_forms.h"

namespace quorvel::db {

namespace errors {

struct RocksDB {
  StoreError error;
  friend bool operator==(const RocksDB&, const RocksDB&) = default;
};
struct InvalidKey {
  Utf8Error error;
  friend bool operator==(const InvalidKey&, const InvalidKey&) = default;
};
struct Serialize {
  model::JsonError error;
  friend bool operator==(const Serialize&, const Serialize&) = default;
};
struct AssetMissing {
  model::Uuid uuid;
  friend bool operator==(const AssetMissing&, const AssetMissing&) = default;
};
struct ReferenceAlreadyExists {
  model::Reference reference;
  friend bool operator==(const ReferenceAlreadyExists&, const ReferenceAlreadyExists&) = default;
};
struct SourceReferenceMissing {
  model::Uuid uuid;
  friend bool operator==(const SourceReferenceMissing&, const SourceReferenceMissing&) = default;
};
struct SnapshotNotFound {
  model::SnapshotId id;
  friend bool operator==(const SnapshotNotFound&, const SnapshotNotFound&) = default;
};
struct TimeWentBackwards {
  friend bool operator==(const TimeWentBackwards&, const TimeWentBackwards&) = default;
};
struct ThreadStart {
  std::string message;
  friend bool operator==(const ThreadStart&, const ThreadStart&) = default;
};
// An Add or Duplicate refused because the show's listing could then grow
// past what one packet holds.
struct ShowFull {
  std::size_t references = 0;       // the references the show holds
  std::size_t projected_bytes = 0;  // what its listing could grow to with one more
  std::size_t reply_allowance = 0;  // kept beside the listing for the reply around it
  std::size_t limit = 0;            // the packet limit; projected_bytes + reply_allowance exceed it
  friend bool operator==(const ShowFull&, const ShowFull&) = default;
};

}  // namespace errors

class Error {
 public:
  using Cause = std::variant<errors::RocksDB, errors::InvalidKey, errors::Serialize, errors::AssetMissing,
                             errors::ReferenceAlreadyExists, errors::SourceReferenceMissing,
                             errors::SnapshotNotFound, errors::TimeWentBackwards, errors::ThreadStart,
                             errors::ShowFull>;

  template <typename T>
    requires std::constructible_from<Cause, T&&>
  Error(T&& cause) : cause_(std::forward<T>(cause)) {}  // NOLINT: implicit on purpose

  const Cause& cause() const noexcept { return cause_; }

  // The variant's payload when the error is of that variant, else null.
  template <typename T>
  const T* as() const noexcept {
    return std::get_if<T>(&cause_);
  }

  // The display text (see the table above).
  std::string to_string() const;
  // The variant's name with its payload's debug form, e.g. "AssetMissing(<uuid>)".
  std::string debug_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Cause cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace quorvel::db

template <>
struct fmt::formatter<quorvel::db::Error> : fmt::formatter<std::string> {
  auto format(const quorvel::db::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
