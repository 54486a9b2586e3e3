#include "quorvel/workspace/machine_failure.h"

#include <string>

#include "helper-common/overload.h"
#include "proto/plaxen.h"

namespace quorvel::workspace {

namespace {

// What the generator's error answer for a snapshot file it could not write
// reads like once it has passed generator control.
const std::string& unwritten_snapshot_file() {
  static const std::string text = generator::GeneratorClientError(generator::GeneratorClientError::Generator{
                                                                      std::string(plaxen::proto::kOutputFailure)})
                                      .to_string();
  return text;
}

bool generator_failure_lies_with_machine(const generator::GeneratorError& error) {
  return std::visit(helper_common::Overload{
                        [](const generator::GeneratorError::Mailbox&) { return false; },
                        [](const generator::GeneratorError::Generator& e) {
                          return e.message.starts_with(kThumbnailsFolderFailure) ||
                                 e.message.starts_with(unwritten_snapshot_file());
                        },
                        // The service's own thumbnail file could not be made or put in place.
                        [](const generator::GeneratorError::ThumbnailFile&) { return true; },
                    },
                    error.cause());
}

// A write the file system refused reaches the catalogue as RocksDB's I/O
// error (no room, an I/O error, a read-only file system); damage, a missing
// record or a bad value are not the machine's passing fault.
bool catalogue_failure_lies_with_machine(const db::Error& error) {
  const auto* store = error.as<db::errors::RocksDB>();
  return store != nullptr && store->error.message.starts_with("IO error: ");
}

}  // namespace

bool lies_with_machine(const WorkspaceError& failure) {
  if (const auto* generation = failure.as<errors::Generator>())
    return generator_failure_lies_with_machine(generation->error);
  if (const auto* database = failure.as<errors::Database>())
    return catalogue_failure_lies_with_machine(database->error);
  return false;
}

}  // namespace quorvel::workspace
