// What the file-system watcher reports: events with their kind and paths, and
// the watcher's own errors.
//
// The kinds follow the usual watcher vocabulary. A modification covers a change
// of content, of metadata or of name; a change of name carries the old path
// first and the new path last (only one of them when the other side of the
// move lies outside everything watched).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::monitor {

enum class EventKind : std::uint8_t {
  Any,  // unspecified
  Access,
  Create,
  Modify,  // content, metadata or name
  Remove,
  Other,
};

// Which part of a file a modification touched.
enum class ModifyKind : std::uint8_t { None, Data, Metadata, Name };

struct WatchEvent {
  EventKind kind = EventKind::Any;
  ModifyKind modify = ModifyKind::None;
  std::vector<std::filesystem::path> paths;

  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

enum class WatchErrorKind : std::uint8_t {
  Io,             // an operating-system error
  PathNotFound,   // the path is neither an existing file nor an existing folder
  WatchNotFound,  // unwatch of a path that is not watched
  WatchLimit,     // fs.inotify.max_user_watches reached
  InstanceLimit,  // fs.inotify.max_user_instances reached
  QueueOverflow,  // fs.inotify.max_queued_events exceeded: events were lost
};

struct WatchError {
  WatchErrorKind kind = WatchErrorKind::Io;
  std::string message;
  std::vector<std::filesystem::path> paths;  // the paths the error is about

  // An error for errno, about the given path; ENOSPC and EMFILE become the
  // limit kinds with a text that names the kernel setting.
  static WatchError from_errno(int error_number, const std::filesystem::path& path);
  static WatchError of_errno(int error_number);  // about no path
  static WatchError queue_overflow();

  // The message, then " about [\"path\", ...]" when the error names paths.
  std::string to_string() const;
  // "Io(\"...\", [\"path\"])": the kind's name, the message and the paths.
  std::string debug_string() const;

  friend bool operator==(const WatchError&, const WatchError&) = default;
};

std::string_view kind_name(WatchErrorKind kind) noexcept;

// Folders whose changes may have gone unreported, so that what is in them
// must be compared with what was last seen of it: the watcher lost events
// (its queue overflowed), set a watch again (the folder was deleted and made
// again, moved away and replaced, or a watch left out at the limit could be
// added at last), or the mounts changed under a watched folder.
struct Rescan {
  enum class Reason : std::uint8_t { QueueOverflow, WatchSetAgain, MountsChanged, PeriodicCheck };

  Reason reason = Reason::WatchSetAgain;
  bool everything = false;                     // every watched folder
  std::vector<std::filesystem::path> folders;  // otherwise these, with what lies below them

  friend bool operator==(const Rescan&, const Rescan&) = default;
};

// "queue overflow", "watch set again", "mounts changed", "periodic check".
std::string_view reason_text(Rescan::Reason reason) noexcept;

// One delivery of the debouncing layer: events, or the errors met meanwhile.
using WatchBatch = std::expected<std::vector<WatchEvent>, std::vector<WatchError>>;

// The limit of inotify that is in force for a kernel setting under
// /proc/sys/fs/inotify/, as the setting to raise and its value: "fs.inotify.NAME
// = VALUE" (without the value when it cannot be read), or, where a user
// namespace (a container, say) sets a lower limit of its own for watches or
// instances, that one: "user.max_inotify_watches = VALUE". `proc_sys` is
// where the settings are read (tests give a folder of their own).
std::string inotify_limit_text(std::string_view name, const std::filesystem::path& proc_sys = "/proc/sys");

}  // namespace quorvel::monitor
