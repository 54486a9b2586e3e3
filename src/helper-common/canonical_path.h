// The canonical form of a path, as the operating system resolves it: absolute,
// every symbolic link followed, no ".", ".." or repeated "/" (realpath). A
// relative path is resolved against the current folder. The path must exist.
//
// A path holding a NUL byte is refused before any system call: the system
// would read only the text before the NUL and act on another file. Every
// place that hands a host's path to the system checks it the same way, and
// refuses a relative path as well (host_path_fault): the service's own
// working folder is no folder a host means.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "helper-common/io_error.h"

namespace helper_common {

inline constexpr std::string_view kNulByteMessage = "file name contained an unexpected NUL byte";
inline constexpr std::string_view kRelativePathMessage = "the path is relative; an absolute path is required";

bool holds_nul_byte(const std::filesystem::path& path) noexcept;

// InvalidInput with kNulByteMessage.
IoError nul_byte_error();
// InvalidInput with kRelativePathMessage.
IoError relative_path_error();

// Why a path a host sent must not reach the system: a NUL byte, or a
// relative path (an empty one is left to the system, which finds nothing).
std::optional<IoError> host_path_fault(const std::filesystem::path& path);

// The canonical path; a NUL byte gives nul_byte_error(), a failure of
// realpath the system's error (NotFound for a missing path, ...).
std::expected<std::filesystem::path, IoError> canonicalize(const std::filesystem::path& path);

}  // namespace helper_common
