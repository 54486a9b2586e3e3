/*
 * Checks each WorkspaceError variant's display text, debug form and fmt output against expected
 * strings, and that a path holding ill-formed UTF-8 is shown with replacement characters.
 */
#include "quorvel/workspace/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace quorvel::workspace {
namespace {

using helper_common::IoError;
using helper_common::IoErrorKind;

// One row: an error made through WorkspaceError's implicit constructors, with its expected display
// text and debug form.
struct Case {
  WorkspaceError error;
  std::string text;
  std::string debug;
};

TEST(WorkspaceErrorTest, TextsAndDebugFormsOfEveryVariant) {
  const model::Uuid uuid = *model::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The nested errors are built first and their own texts reused, so the rows check only what
  // WorkspaceError adds around them.
  const IoError missing = IoError::from_errno(ENOENT);
  const std::string os = missing.to_string();
  const std::string os_debug = missing.debug_string();
  const monitor::MonitorError notify = monitor::MonitorError::notify(monitor::WatchError::from_errno(ENOENT, "/show/Media/Assets"));
  const generator::GeneratorError generation = generator::GeneratorError::mailbox(actor::MailboxError::Closed);

  // Rows follow the order of Cause; the Communication, Database and Watcher rows pass the lower
  // layer's error itself rather than a variant type.
  const Case cases[] = {
      {actor::MailboxError::Closed, "Actor communication error: Mailbox has closed", "Communication(Closed)"},
      {errors::CanonicalizePath{"/no/such \"show\"", missing}, "Path (/no/such \"show\") error: " + os,
       "CanonicalizePath(\"/no/such \\\"show\\\"\", " + os_debug + ")"},
      {errors::Generator{generation}, "Generator error: " + generation.to_string(),
       "Generator(" + generation.debug_string() + ")"},
      {db::Error(db::errors::AssetMissing{uuid}), "Database error: Asset missing: " + uuid.to_string(),
       "Database(" + db::Error(db::errors::AssetMissing{uuid}).debug_string() + ")"},
      {errors::MediaFolder{missing}, "Media folder does not exist and can't be created: " + os,
       "MediaFolder(" + os_debug + ")"},
      {errors::ThumbnailsFolder{missing}, "Thumbnails folder does not exist and can't be created: " + os,
       "ThumbnailsFolder(" + os_debug + ")"},
      {notify, "File System Watcher error: " + notify.to_string(), "Watcher(" + notify.debug_string() + ")"},
      {errors::InvalidPath{"/"}, "Invalid workspace path: /", "InvalidPath(\"/\")"},
      {errors::ConfigDir{}, "Can't get config dir. Probably a broken OS", "ConfigDir"},
      {errors::MetaFolder{missing}, "Meta folder does not exist and can't be created: " + os,
       "MetaFolder(" + os_debug + ")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // The fmt formatter must give exactly the text of to_string.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(WorkspaceErrorTest, PathsThatAreNotUtf8ShowReplacementCharacters) {
  // The byte 0xff can never occur in UTF-8, so path_text replaces it; the expected bytes are the
  // replacement character's UTF-8 encoding.
  const WorkspaceError error = errors::InvalidPath{std::string("/shows/\xff")};
  EXPECT_EQ(error.to_string(), "Invalid workspace path: /shows/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quorvel::workspace
