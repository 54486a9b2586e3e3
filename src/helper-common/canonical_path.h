// The canonical form of a path, as the operating system resolves it: absolute,
// every symbolic link followed, no ".", ".." or repeated "/" (realpath). A
// relative path is resolved against the current folder. The path must exist.
//
// A path holding a NUL byte is refused before any system call: the system
// would read only the text before the NUL and act on another file. Every
// place that hands a host's path to the system checks it the same way.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "helper-common/io_error.h"

namespace helper_common {

inline constexpr std::string_view kNulByteMessage = "file name contained an unexpected NUL byte";

bool holds_nul_byte(const std::filesystem::path& path) noexcept;

// InvalidInput with kNulByteMessage.
IoError nul_byte_error();

// The canonical path; a NUL byte gives nul_byte_error(), a failure of
// realpath the system's error (NotFound for a missing path, ...).
std::expected<std::filesystem::path, IoError> canonicalize(const std::filesystem::path& path);

}  // namespace helper_common
