// WorkspaceError: the error of a workspace and of opening one. Each variant
// carries its cause and prints a fixed text with the cause appended:
//
//   Communication     "Actor communication error: " + the mailbox failure
//   CanonicalizePath  "Path (" + the path as given + ") error: " + the I/O error
//   Generator         "Generator error: " + the generator's error
//   Database          "Database error: " + the catalogue's error
//   MediaFolder       "Media folder does not exist and can't be created: " + the I/O error
//   ThumbnailsFolder  "Thumbnails folder does not exist and can't be created: " + the I/O error
//   Watcher           "File System Watcher error: " + the monitor's error
//   InvalidPath       "Invalid workspace path: " + the path
//   ConfigDir         "Can't get config dir. Probably a broken OS"
//   MetaFolder        "Meta folder does not exist and can't be created: " + the I/O error
//
// Paths are shown as text, ill-formed UTF-8 replaced by U+FFFD. The debug
// form is the variant's name and the debug forms of its data in brackets,
// separated by ", ": CanonicalizePath("/no/such", Os { code: 2, ... }),
// ConfigDir alone. The host sees these texts inside its error replies.
#pragma once

#include <concepts>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "actor/errors.h"
#include "helper-common/io_error.h"
#include "quorvel/db/error.h"
#include "quorvel/generator/error.h"
#include "quorvel/monitor/monitor_error.h"

namespace quorvel::workspace {

namespace errors {

struct Communication {
  actor::MailboxError error = actor::MailboxError::Closed;
  friend bool operator==(const Communication&, const Communication&) = default;
};
struct CanonicalizePath {
  std::filesystem::path path;  // as it was given
  helper_common::IoError error;
  friend bool operator==(const CanonicalizePath&, const CanonicalizePath&) = default;
};
struct Generator {
  generator::GeneratorError error;
  friend bool operator==(const Generator&, const Generator&) = default;
};
struct Database {
  db::Error error;
  friend bool operator==(const Database&, const Database&) = default;
};
struct MediaFolder {
  helper_common::IoError error;
  friend bool operator==(const MediaFolder&, const MediaFolder&) = default;
};
struct ThumbnailsFolder {
  helper_common::IoError error;
  friend bool operator==(const ThumbnailsFolder&, const ThumbnailsFolder&) = default;
};
struct Watcher {
  monitor::MonitorError error;
  friend bool operator==(const Watcher&, const Watcher&) = default;
};
struct InvalidPath {
  std::filesystem::path path;
  friend bool operator==(const InvalidPath&, const InvalidPath&) = default;
};
struct ConfigDir {
  friend bool operator==(const ConfigDir&, const ConfigDir&) = default;
};
struct MetaFolder {
  helper_common::IoError error;
  friend bool operator==(const MetaFolder&, const MetaFolder&) = default;
};

}  // namespace errors

class WorkspaceError {
 public:
  // Variants in declaration order.
  using Cause = std::variant<errors::Communication, errors::CanonicalizePath, errors::Generator, errors::Database,
                             errors::MediaFolder, errors::ThumbnailsFolder, errors::Watcher, errors::InvalidPath,
                             errors::ConfigDir, errors::MetaFolder>;

  template <typename T>
    requires std::constructible_from<Cause, T&&>
  WorkspaceError(T&& cause) : cause_(std::forward<T>(cause)) {}  // NOLINT: implicit on purpose

  // The layers below, wrapped: a mailbox failure is Communication, a
  // catalogue error Database, a monitor error Watcher.
  WorkspaceError(actor::MailboxError error) : cause_(errors::Communication{error}) {}  // NOLINT
  WorkspaceError(db::Error error) : cause_(errors::Database{std::move(error)}) {}      // NOLINT
  WorkspaceError(monitor::MonitorError error) : cause_(errors::Watcher{std::move(error)}) {}  // NOLINT

  const Cause& cause() const noexcept { return cause_; }

  // The variant's payload when the error is of that variant, else null.
  template <typename T>
  const T* as() const noexcept {
    return std::get_if<T>(&cause_);
  }

  std::string to_string() const;     // the display text (table above)
  std::string debug_string() const;  // "Database(AssetMissing(...))", "ConfigDir"

  friend bool operator==(const WorkspaceError&, const WorkspaceError&) = default;

 private:
  Cause cause_;
};

template <typename T>
using Result = std::expected<T, WorkspaceError>;

}  // namespace quorvel::workspace

template <>
struct fmt::formatter<quorvel::workspace::WorkspaceError> : fmt::formatter<std::string> {
  auto format(const quorvel::workspace::WorkspaceError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
