// The workspace's file work, as error values: folders made with their
// parents, thumbnail files deleted. Blocking; the catalogue requests run it on
// the blocking pool.
#pragma once

#include <expected>
#include <filesystem>

#include "helper-common/io_error.h"

namespace quorvel::workspace {

// Creates a folder with all its missing parents; an existing folder is no error.
std::expected<void, helper_common::IoError> create_folder(const std::filesystem::path& folder);

// Deletes a file; a missing file is an error (NotFound).
std::expected<void, helper_common::IoError> delete_file(const std::filesystem::path& file);

}  // namespace quorvel::workspace
