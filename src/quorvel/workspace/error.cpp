/*
 * Turns a WorkspaceError into text in two forms, the display text and the debug form, by visiting
 * its cause with one lambda per variant. std::visit needs every alternative handled, so a variant
 * added to Cause without a lambda here fails to build. Nested errors supply their own to_string or
 * debug_string, and paths go through path_text, quoted in the debug form only.
 */
#include "quorvel/workspace/error.h"

#include <fmt/format.h>

#include "helper-common/overload.h"
#include "helper-common/path_text.h"
#include "quorvel/db/text_forms.h"

namespace quorvel::workspace {

namespace {

// A path's debug form: its text, quoted.
std::string debug_path(const std::filesystem::path& path) {
  // Quoting escapes the path's own quotes: /no/such "show" becomes "/no/such \"show\"", as the
  // test expects.
  return db::quote_debug(helper_common::path_text(path));
}

}  // namespace

std::string WorkspaceError::to_string() const {
  using helper_common::path_text;
  return std::visit(
      helper_common::Overload{
          [](const errors::Communication& e) {
            return fmt::format("Actor communication error: {}", actor::to_string(e.error));
          },
          [](const errors::CanonicalizePath& e) {
            // The path is shown raw here, its inner quotes unescaped, unlike the debug form.
            return fmt::format("Path ({}) error: {}", path_text(e.path), e.error.to_string());
          },
          [](const errors::Generator& e) { return fmt::format("Generator error: {}", e.error.to_string()); },
          [](const errors::Database& e) { return fmt::format("Database error: {}", e.error.to_string()); },
          [](const errors::MediaFolder& e) {
            // The three folder variants differ only in the folder named; each appends the I/O
            // error's display text.
            return fmt::format("Media folder does not exist and can't be created: {}", e.error.to_string());
          },
          [](const errors::ThumbnailsFolder& e) {
            return fmt::format("Thumbnails folder does not exist and can't be created: {}", e.error.to_string());
          },
          [](const errors::Watcher& e) { return fmt::format("File System Watcher error: {}", e.error.to_string()); },
          [](const errors::InvalidPath& e) { return fmt::format("Invalid workspace path: {}", path_text(e.path)); },
          [](const errors::ConfigDir&) { return std::string("Can't get config dir. Probably a broken OS"); },
          [](const errors::MetaFolder& e) {
            return fmt::format("Meta folder does not exist and can't be created: {}", e.error.to_string());
          },
      },
      cause_);
}

std::string WorkspaceError::debug_string() const {
  return std::visit(
      helper_common::Overload{
          [](const errors::Communication& e) {
            // actor::debug_string gives the mailbox failure's name, so Closed prints
            // Communication(Closed).
            return fmt::format("Communication({})", actor::debug_string(e.error));
          },
          [](const errors::CanonicalizePath& e) {
            return fmt::format("CanonicalizePath({}, {})", debug_path(e.path), e.error.debug_string());
          },
          [](const errors::Generator& e) { return fmt::format("Generator({})", e.error.debug_string()); },
          [](const errors::Database& e) { return fmt::format("Database({})", e.error.debug_string()); },
          [](const errors::MediaFolder& e) { return fmt::format("MediaFolder({})", e.error.debug_string()); },
          [](const errors::ThumbnailsFolder& e) {
            return fmt::format("ThumbnailsFolder({})", e.error.debug_string());
          },
          [](const errors::Watcher& e) { return fmt::format("Watcher({})", e.error.debug_string()); },
          [](const errors::InvalidPath& e) { return fmt::format("InvalidPath({})", debug_path(e.path)); },
          [](const errors::ConfigDir&) { return std::string("ConfigDir"); },
          [](const errors::MetaFolder& e) { return fmt::format("MetaFolder({})", e.error.debug_string()); },
      },
      cause_);
}

}  // namespace quorvel::workspace
