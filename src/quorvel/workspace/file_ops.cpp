/*
 * Creates folders and deletes files through std::filesystem, turning each std::error_code into an
 * IoError value.
 */
#include "quorvel/workspace/file_ops.h"

#include <system_error>

namespace quorvel::workspace {

using helper_common::IoError;

std::expected<void, IoError> create_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(IoError::from_error_code(error));
  return {};
}

std::expected<void, IoError> delete_file(const std::filesystem::path& file) {
  std::error_code error;
  // remove returns false without an error when the file does not exist; that case becomes
  // no_such_file_or_directory, so a missing file is reported as an error.
  if (!std::filesystem::remove(file, error) && !error)
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (error) return std::unexpected(IoError::from_error_code(error));
  return {};
}

}  // namespace quorvel::workspace
