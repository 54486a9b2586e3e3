/*
 * Works out where the service's local socket goes and what it is called. socket_folder picks the
 * runtime folder or a per-uid folder under /tmp without touching the file system.
 * choose_socket_folder checks a runtime folder with stat and falls back when it is not usable.
 * socket_path checks the file name and fits the path to sockaddr_un. socket_location chains these
 * for the effective uid. pipe_socket_name also creates and checks the fallback folder, the only
 * folder made here.
 */
#include "helper-common/pipe_name.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace helper_common {

std::string pipe_file_name(std::string_view prefix, std::optional<std::string_view> user) {
  std::string name(prefix);
  name += '_';
  // A missing name gives "Unknown", so a file name is still formed.
  name += user ? *user : std::string_view("Unknown");
  name += ".sock";
  return name;
}

std::filesystem::path socket_folder(std::optional<std::string_view> runtime_dir, uid_t uid) {
  // Only a non-empty absolute value is used; an empty or relative value gives the /tmp folder for
  // the uid.
  if (runtime_dir && !runtime_dir->empty() && runtime_dir->front() == '/')
    return std::filesystem::path(*runtime_dir);
  return std::filesystem::path(fmt::format("/tmp/zq_mm-{}", uid));
}

bool runtime_folder_usable(const std::filesystem::path& folder, uid_t uid) {
  struct stat st {};
  // stat follows symbolic links, so a link to a suitable folder counts as usable; a missing folder
  // does not.
  if (::stat(folder.c_str(), &st) != 0) return false;
  // 022 covers the group and other write bits only, so 0755 passes and 0770 fails.
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 022) == 0;
}

std::filesystem::path choose_socket_folder(std::optional<std::string_view> runtime_dir, uid_t uid) {
  std::filesystem::path folder = socket_folder(runtime_dir, uid);
  const std::filesystem::path fallback = socket_folder(std::nullopt, uid);
  // The fallback itself is never checked here; pipe_socket_name checks it when it is the chosen
  // folder.
  if (folder != fallback && !runtime_folder_usable(folder, uid)) return fallback;
  return folder;
}

std::expected<std::filesystem::path, IoError> socket_path(const std::filesystem::path& folder,
                                                          std::string_view file_name) {
  if (file_name.find('\0') != std::string_view::npos || file_name.find('/') != std::string_view::npos)
    return std::unexpected(IoError::with_message(IoErrorKind::InvalidInput,
                                                 "socket name holds a NUL or a path separator"));
  std::filesystem::path path = folder / std::string(file_name);
  // The path plus its terminating NUL must fit sun_path, so a 108-byte field takes paths of at
  // most 107 bytes.
  constexpr std::size_t capacity = sizeof(sockaddr_un{}.sun_path);
  if (path.native().size() + 1 > capacity)
    return std::unexpected(IoError::with_message(
        IoErrorKind::InvalidInput,
        fmt::format("socket path is {} bytes long; a socket address holds at most {}",
                    path.native().size(), capacity - 1)));
  return path;
}

std::expected<void, IoError> ensure_private_folder(const std::filesystem::path& folder, uid_t uid) {
  // An existing entry is accepted here and judged by the lstat check that follows; the 0700 mode
  // only applies to a folder made now.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  // lstat does not follow links, so a symbolic link, even one to a private folder, fails the
  // directory test.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // 077 refuses any group or other permission at all, stricter than the write-only check in
  // runtime_folder_usable.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
    return std::unexpected(IoError::with_message(
        IoErrorKind::PermissionDenied,
        fmt::format("{} is not a private folder of this user", folder.string())));
  return {};
}

std::optional<std::string> current_user_name() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no suggestion; 1024 bytes are used then.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles. Starting at 1024 bytes, the
    // eighth attempt uses 1024 * 128, and if that is still too small the result is nullopt.
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
    return usable_user_name(found->pw_name);
  }
  return std::nullopt;
}

// The refused set is built with an explicit length of 2 so that NUL is part of it; a plain literal
// would end before it.
std::optional<std::string> usable_user_name(std::string_view raw) {
  // A name that is no text, or cannot stand in a file name, counts as
  // unreadable.
  if (raw.empty() || raw.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos ||
      !zq::base::is_utf8(raw))
    return std::nullopt;
  return std::string(raw);
}

std::expected<std::filesystem::path, IoError> socket_location(std::string_view prefix) {
  // getenv gives null when the variable is unset, which leaves the optional empty and so selects
  // the fallback folder.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string_view> runtime_dir;
  if (runtime) runtime_dir = runtime;
  const std::filesystem::path folder = choose_socket_folder(runtime_dir, ::geteuid());
  // current_user_name may give nullopt, which pipe_file_name turns into "Unknown".
  return socket_path(folder, pipe_file_name(prefix, current_user_name()));
}

std::expected<std::filesystem::path, IoError> pipe_socket_name(std::string_view prefix) {
  auto path = socket_location(prefix);
  if (!path) return path;
  const uid_t uid = ::geteuid();
  const std::filesystem::path folder = path->parent_path();
  // A runtime folder was already vetted by choose_socket_folder, so only the fallback is created
  // and checked.
  if (folder != socket_folder(std::nullopt, uid)) return path;
  if (auto ready = ensure_private_folder(folder, uid); !ready) return std::unexpected(ready.error());
  return path;
}

}  // namespace helper_common
