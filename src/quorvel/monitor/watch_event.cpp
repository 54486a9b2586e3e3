/*
 * Turns errno codes and a lost inotify event queue into watcher errors, and turns those errors
 * into text. For the two limit errors and the queue overflow, the message names the kernel setting
 * to raise. inotify_limit_text builds that name by reading the setting's current value from files
 * under proc_sys. If a per-namespace limit is lower, that one is named instead. to_string and
 * debug_string render the paths through quoted_list, and kind_name and reason_text give enum
 * values their fixed names.
 */
#include "quorvel/monitor/watch_event.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "helper-common/io_error.h"
#include "quorvel/monitor/quoted_list.h"

namespace quorvel::monitor {

namespace {

// Each path is shown by its native() string, between square brackets.
std::string quoted_paths(const std::vector<std::filesystem::path>& paths) {
  return quoted_list(paths, '[', ']', [](const std::filesystem::path& p) { return p.native(); });
}

}  // namespace

std::string inotify_limit_text(std::string_view name, const std::filesystem::path& proc_sys) {
  // Yields nullopt when the file cannot be opened or does not start with a number, so a value of 0
  // read from the file stays distinct from an unreadable one.
  auto read = [](const std::filesystem::path& file) -> std::optional<unsigned long long> {
    std::ifstream in(file);
    unsigned long long value = 0;
    if (in >> value) return value;
    return std::nullopt;
  };
  const std::optional<unsigned long long> value = read(proc_sys / "fs/inotify" / name);
  // The per-namespace counterpart: the lower of the two is the one met.
  const std::string_view own_name = name == "max_user_watches"     ? "max_inotify_watches"
                                    : name == "max_user_instances" ? "max_inotify_instances"
                                                                   : "";
  // max_queued_events has no per-namespace counterpart, so only the fs.inotify setting is
  // considered.
  if (!own_name.empty()) {
    const std::optional<unsigned long long> own = read(proc_sys / "user" / own_name);
    // The user limit also wins when the fs one is unreadable. With fs 8192 and user 1024 the
    // result is "user.max_inotify_watches = 1024". With user 9000 the fs setting is named.
    if (own && (!value || *own < *value)) return fmt::format("user.{} = {}", own_name, *own);
  }
  std::string setting = fmt::format("fs.inotify.{}", name);
  if (value) return fmt::format("{} = {}", setting, *value);
  // Without a readable value, only the setting's name is given, such as
  // "fs.inotify.max_queued_events".
  return setting;
}

WatchError WatchError::from_errno(int error_number, const std::filesystem::path& path) {
  WatchError error = of_errno(error_number);
  // An empty path adds no entry, so to_string prints the bare message.
  if (!path.empty()) error.paths.push_back(path);
  return error;
}

WatchError WatchError::of_errno(int error_number) {
  switch (error_number) {
    case ENOSPC:
      return WatchError{WatchErrorKind::WatchLimit,
                        fmt::format("Limit of inotify watches reached, raise {}",
                                    inotify_limit_text("max_user_watches")),
                        {}};
    case EMFILE:
      return WatchError{WatchErrorKind::InstanceLimit,
                        fmt::format("Limit of inotify instances reached, raise {}",
                                    inotify_limit_text("max_user_instances")),
                        {}};
    // Both codes mean the path does not lead to a usable file or folder, so they share one kind.
    case ENOENT:
    case ENOTDIR:
      return WatchError{WatchErrorKind::PathNotFound,
                        helper_common::IoError::from_errno(error_number).to_string(),
                        {}};
    default:
      return WatchError{
          WatchErrorKind::Io, helper_common::IoError::from_errno(error_number).to_string(), {}};
  }
}

WatchError WatchError::queue_overflow() {
  return WatchError{WatchErrorKind::QueueOverflow,
                    fmt::format("inotify event queue overflowed and changes were lost, raise {}",
                                inotify_limit_text("max_queued_events")),
                    {}};
}

std::string WatchError::to_string() const {
  if (paths.empty()) return message;
  return fmt::format("{} about {}", message, quoted_paths(paths));
}

std::string WatchError::debug_string() const {
  return fmt::format("{}(\"{}\", {})", kind_name(kind), message, quoted_paths(paths));
}

std::string_view kind_name(WatchErrorKind kind) noexcept {
  switch (kind) {
    case WatchErrorKind::Io: return "Io";
    case WatchErrorKind::PathNotFound: return "PathNotFound";
    case WatchErrorKind::WatchNotFound: return "WatchNotFound";
    case WatchErrorKind::WatchLimit: return "WatchLimit";
    case WatchErrorKind::InstanceLimit: return "InstanceLimit";
    case WatchErrorKind::QueueOverflow: return "QueueOverflow";
  }
  // An integer outside the enumerators gets the name of the default kind.
  return "Io";
}

std::string_view reason_text(Rescan::Reason reason) noexcept {
  switch (reason) {
    case Rescan::Reason::QueueOverflow: return "queue overflow";
    case Rescan::Reason::WatchSetAgain: return "watch set again";
    case Rescan::Reason::MountsChanged: return "mounts changed";
    case Rescan::Reason::PeriodicCheck: return "periodic check";
  }
  // An out-of-range value gets the text of Rescan's default reason.
  return "watch set again";
}

}  // namespace quorvel::monitor
