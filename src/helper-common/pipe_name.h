// Where the service's local socket lives.
//
// The socket's file name is the prefix, "_", the user's name (or "Unknown"
// when it cannot be read) and ".sock". It lives in $XDG_RUNTIME_DIR when that
// names an absolute folder that is ours and that nobody else may write to,
// otherwise in /tmp/zq_mm-<uid>, a 0700 folder that this user owns and that
// is no symbolic link; anything else is refused.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "helper-common/io_error.h"

namespace helper_common {

// "zq_mm_Anna Lee.sock"; a missing user gives "zq_mm_Unknown.sock".
std::string pipe_file_name(std::string_view prefix, std::optional<std::string_view> user);

// The folder for the socket, from the value of XDG_RUNTIME_DIR (if any) and
// our uid. Pure: nothing is looked up or created.
std::filesystem::path socket_folder(std::optional<std::string_view> runtime_dir, uid_t uid);

// True when `folder` (symbolic links followed) is a folder owned by uid that
// neither group nor others may write to: a runtime folder we can trust with
// our socket.
bool runtime_folder_usable(const std::filesystem::path& folder, uid_t uid);

// socket_folder, except that a runtime folder that is not usable gives the
// private fallback folder. Looks the folder up; creates nothing.
std::filesystem::path choose_socket_folder(std::optional<std::string_view> runtime_dir, uid_t uid);

// The socket's full path for a folder and a file name: InvalidInput when the
// name holds a NUL or a "/", or when the path does not fit a socket address.
std::expected<std::filesystem::path, IoError> socket_path(const std::filesystem::path& folder,
                                                          std::string_view file_name);

// Creates the private fallback folder if missing and checks that it is a real
// folder, owned by uid, with no access for group or others.
std::expected<void, IoError> ensure_private_folder(const std::filesystem::path& folder, uid_t uid);

// The name of the user that runs the process (getpwuid_r), if it can be read
// and is usable in a file name.
std::optional<std::string> current_user_name();

// A user name as the system reported it, if it is usable: not empty, valid
// UTF-8, and free of "/".
std::optional<std::string> usable_user_name(std::string_view raw);

// The socket path for this process's user: the chosen folder and the file
// name for the prefix. Looks the folder up; creates nothing (clients use it).
std::expected<std::filesystem::path, IoError> socket_location(std::string_view prefix);

// The socket path for this process's user, with the fallback folder made
// ready. The service calls it once, with the prefix "zq_mm".
std::expected<std::filesystem::path, IoError> pipe_socket_name(std::string_view prefix);

}  // namespace helper_common
