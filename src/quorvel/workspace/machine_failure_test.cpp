/*
 * Checks lies_with_machine against a table of generation and saving failures, built through the
 * three helpers below. The expected answer follows only the generator's fault, the store's status
 * code, or the error's variant. Several cases pair a text that suggests one answer with a fault or
 * code that decides the other.
 */
#include "quorvel/workspace/machine_failure.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::workspace {
namespace {

using generator::GeneratorClientError;
using generator::Fault;
using generator::GeneratorError;

// Lets GeneratorError::generator derive the fault from the client error's kind. In this table, a
// ThumbnailFile error counts as the machine's, while Generator and Io errors do not.
WorkspaceError generation(const GeneratorClientError& error) {
  return errors::Generator{GeneratorError::generator(error)};
}
// Sets the fault explicitly, so one text can be tried with either fault.
WorkspaceError generation(std::string text, Fault fault) {
  return errors::Generator{GeneratorError(GeneratorError::Generator{std::move(text)}, fault)};
}
// A RocksDB store failure with a status code. Only StoreCode::IoError counts as the machine's,
// whatever the text.
WorkspaceError saving(std::string store_text, db::StoreCode code) {
  return db::Error(db::errors::RocksDB{db::StoreError{std::move(store_text), code}});
}

TEST(MachineFailureTest, FailuresOfTheMachineAreToldFromFailuresOfTheMedia) {
  // Used only to build the SnapshotNotFound case.
  const model::SnapshotId id{model::Uuid::new_v4(), model::Uuid::nil()};
  struct Case {
    const char* what;
    WorkspaceError failure;
    bool machine;
  };
  // Decided by the fault and the store's status code, whatever the texts say.
  const std::vector<Case> cases = {
      {"no room for the snapshot file",
       generation(GeneratorClientError(
           GeneratorClientError::Generator{"Can't write the snapshot file: No space left on device (os error 28)"},
           Fault::Machine)),
       true},
      {"thumbnail past the child's file-size limit",
       generation(GeneratorClientError::Generator{"Can't write the snapshot file: File too large (os error 27)"}),
       false},
      {"thumbnails folder", generation("Can't create the thumbnails folder: Read-only file system (os error 30)", Fault::Machine),
       true},
      {"service's own thumbnail file",
       generation(GeneratorClientError::ThumbnailFile{helper_common::IoError::of(helper_common::IoErrorKind::Other)}),
       true},
      {"catalogue full", saving("IO error: No space left on device: While appending to file: 000004.log", db::StoreCode::IoError), true},
      {"catalogue refused, other text", saving("Failed to create RocksDB directory", db::StoreCode::IoError), true},
      {"media that does not open", generation(GeneratorClientError::Generator{"Invalid File"}), false},
      {"generator ended on the media",
       generation(GeneratorClientError::Io{helper_common::IoError::of(helper_common::IoErrorKind::UnexpectedEof)}),
       false},
      {"frame not taken", generation("The snapshot file was not written", Fault::Media), false},
      {"text of the folder, fault of the media",
       generation("Can't create the thumbnails folder: Read-only file system (os error 30)", Fault::Media), false},
      {"generator gone", errors::Generator{GeneratorError::mailbox(actor::MailboxError::Closed)}, false},
      {"catalogue damaged", saving("Corruption: block checksum mismatch", db::StoreCode::Corruption), false},
      {"text of an I/O error, code of damage", saving("IO error: x", db::StoreCode::Corruption), false},
      {"snapshot removed meanwhile", db::Error(db::errors::SnapshotNotFound{id}), false},
      {"catalogue gone", actor::MailboxError::Closed, false},
  };
  // Each case's label goes into the failure message, so a wrong answer names its case.
  for (const Case& c : cases) EXPECT_EQ(lies_with_machine(c.failure), c.machine) << c.what;
}

}  // namespace
}  // namespace quorvel::workspace
