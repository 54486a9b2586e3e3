#include "quorvel/workspace/machine_failure.h"

namespace quorvel::workspace {

bool lies_with_machine(const WorkspaceError& failure) {
  if (const auto* generation = failure.as<errors::Generator>())
    return generation->error.fault() == generator::Fault::Machine;
  if (const auto* database = failure.as<errors::Database>()) {
    // Damage, a missing record or a bad value are not the machine's passing fault.
    const auto* store = database->error.as<db::errors::RocksDB>();
    return store != nullptr && store->error.refused_by_file_system();
  }
  return false;
}

}  // namespace quorvel::workspace
