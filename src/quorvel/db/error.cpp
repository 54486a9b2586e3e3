/*
 * Builds the two text forms of db::Error: to_string() gives the display text and debug_string()
 * gives the variant's name with its payload's debug form. Both visit the cause variant with one
 * Overload lambda per alternative. Because std::visit needs every alternative handled, a new
 * alternative in Error::Cause will not compile here until both functions handle it.
 */
#include "quorvel/db/error.h"

#include "helper-common/overload.h"

namespace quorvel::db {

namespace {

using helper_common::Overload;

// With a length, {4, 2} gives "Utf8Error { valid_up_to: 4, error_len: Some(2) }"; without one, {9,
// none} gives "... valid_up_to: 9, error_len: None }".
std::string utf8_error_debug(const Utf8Error& e) {
  if (e.length) return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: Some({}) }}", e.index, *e.length);
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: None }}", e.index);
}

// The message goes through quote_debug while line and column are printed bare, so {"expected
// value", 1, 1} gives Error("expected value", line: 1, column: 1).
std::string json_error_debug(const model::JsonError& e) {
  return fmt::format("Error({}, line: {}, column: {})", quote_debug(e.message), e.line, e.column);
}

}  // namespace

std::string Error::to_string() const {
  return std::visit(
      Overload{
          [](const errors::RocksDB& e) { return "Database error " + e.error.debug_string(); },
          [](const errors::InvalidKey& e) { return "Can't deserealize key " + e.error.to_string(); },
          [](const errors::Serialize& e) { return "Serialization error " + e.error.to_string(); },
          [](const errors::AssetMissing& e) { return "Asset missing: " + e.uuid.to_string(); },
          [](const errors::ReferenceAlreadyExists& e) {
            return "Reference with the specified ID already exists: " + e.reference.debug_string();
          },
          [](const errors::SourceReferenceMissing& e) { return "Source reference missing: " + e.uuid.to_string(); },
          [](const errors::SnapshotNotFound& e) { return "Snapshot missing: " + e.id.debug_string(); },
          [](const errors::TimeWentBackwards&) { return std::string(model::ClockError::kMessage); },
          [](const errors::ThreadStart& e) { return "Can't start database thread: " + e.message; },
          [](const errors::ShowFull& e) {
            // The total is computed here and not stored: with projected_bytes 900 and
            // reply_allowance 100, the text reports 1000 bytes against the limit.
            return fmt::format(
                "Show is full: with one more reference its listing of {} references could grow to {} bytes, "
                "and with {} bytes for the reply around it to {} bytes, over the packet limit of {} bytes",
                e.references, e.projected_bytes, e.reply_allowance, e.projected_bytes + e.reply_allowance,
                e.limit);
          },
      },
      cause_);
}

std::string Error::debug_string() const {
  return std::visit(
      Overload{
          [](const errors::RocksDB& e) { return "RocksDB(" + e.error.debug_string() + ")"; },
          [](const errors::InvalidKey& e) { return "InvalidKey(" + utf8_error_debug(e.error) + ")"; },
          [](const errors::Serialize& e) { return "Serialize(" + json_error_debug(e.error) + ")"; },
          [](const errors::AssetMissing& e) { return "AssetMissing(" + e.uuid.to_string() + ")"; },
          [](const errors::ReferenceAlreadyExists& e) {
            return "ReferenceAlreadyExists(" + e.reference.debug_string() + ")";
          },
          [](const errors::SourceReferenceMissing& e) {
            return "SourceReferenceMissing(" + e.uuid.to_string() + ")";
          },
          [](const errors::SnapshotNotFound& e) { return "SnapshotNotFound(" + e.id.debug_string() + ")"; },
          [](const errors::TimeWentBackwards&) { return std::string("TimeWentBackwards"); },
          [](const errors::ThreadStart& e) { return "ThreadStart(" + quote_debug(e.message) + ")"; },
          [](const errors::ShowFull& e) {
            // The doubled braces are fmt escapes that print literal braces around the field list.
            return fmt::format("ShowFull {{ references: {}, projected_bytes: {}, reply_allowance: {}, limit: {} }}",
                               e.references, e.projected_bytes, e.reply_allowance, e.limit);
          },
      },
      cause_);
}

}  // namespace quorvel::db
