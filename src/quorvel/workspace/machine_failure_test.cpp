#include "quorvel/workspace/machine_failure.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::workspace {
namespace {

using generator::GeneratorClientError;
using generator::GeneratorError;

WorkspaceError generation(const GeneratorClientError& error) {
  return errors::Generator{GeneratorError::generator(error)};
}
WorkspaceError generation(std::string text) { return errors::Generator{GeneratorError::Generator{std::move(text)}}; }
WorkspaceError saving(std::string store_text) {
  return db::Error(db::errors::RocksDB{db::StoreError{std::move(store_text)}});
}

TEST(MachineFailureTest, FailuresOfTheMachineAreToldFromFailuresOfTheMedia) {
  const db::models::SnapshotId id{db::models::Uuid::new_v4(), db::models::Uuid::nil()};
  struct Case {
    const char* what;
    WorkspaceError failure;
    bool machine;
  };
  const std::vector<Case> cases = {
      {"no room for the snapshot file",
       generation(
           GeneratorClientError::Generator{"Can't write the snapshot file: No space left on device (os error 28)"}),
       true},
      {"snapshot file refused by the disk",
       generation(GeneratorClientError::Generator{"Can't write the snapshot file: Input/output error (os error 5)"}),
       true},
      {"thumbnails folder", generation("Can't create the thumbnails folder: Read-only file system (os error 30)"),
       true},
      {"catalogue full", saving("IO error: No space left on device: While appending to file: 000004.log"), true},
      {"media that does not open", generation(GeneratorClientError::Generator{"Invalid File"}), false},
      {"generator ended on the media",
       generation(GeneratorClientError::Io{helper_common::IoError::of(helper_common::IoErrorKind::UnexpectedEof)}),
       false},
      {"frame not taken", generation("The snapshot file was not written"), false},
      {"generator gone", errors::Generator{GeneratorError::mailbox(actor::MailboxError::Closed)}, false},
      {"catalogue damaged", saving("Corruption: block checksum mismatch"), false},
      {"snapshot removed meanwhile", db::Error(db::errors::SnapshotNotFound{id}), false},
      {"catalogue gone", actor::MailboxError::Closed, false},
  };
  for (const Case& c : cases) EXPECT_EQ(lies_with_machine(c.failure), c.machine) << c.what;
}

}  // namespace
}  // namespace quorvel::workspace
