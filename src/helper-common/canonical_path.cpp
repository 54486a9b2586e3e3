/*
 * Screens paths from a host for NUL bytes and relative form, and resolves paths with realpath.
 * Errors from the system are turned into IoError. canonicalize applies the NUL check itself before
 * resolving.
 */
#include "helper-common/canonical_path.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace helper_common {

bool holds_nul_byte(const std::filesystem::path& path) noexcept {
  // native() keeps embedded NULs, while c_str() would end at the first one.
  return path.native().find('\0') != std::string::npos;
}

IoError nul_byte_error() { return IoError::with_message(IoErrorKind::InvalidInput, std::string(kNulByteMessage)); }

IoError relative_path_error() {
  return IoError::with_message(IoErrorKind::InvalidInput, std::string(kRelativePathMessage));
}

std::optional<IoError> host_path_fault(const std::filesystem::path& path) {
  if (holds_nul_byte(path)) return nul_byte_error();
  // An empty path is not flagged; the system finds nothing for it.
  if (!path.empty() && path.is_relative()) return relative_path_error();
  return std::nullopt;
}

std::expected<std::filesystem::path, IoError> canonicalize(const std::filesystem::path& path) {
  if (holds_nul_byte(path)) return std::unexpected(nul_byte_error());
  // With a null buffer realpath allocates the result; the unique_ptr frees it on every return
  // path.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  // errno is read right after the failed call, before anything else can change it.
  if (!resolved) return std::unexpected(IoError::from_errno(errno));
  return std::filesystem::path(resolved.get());
}

}  // namespace helper_common
