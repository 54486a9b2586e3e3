#include "plaxen/resource_path.h"

#include <filesystem>
#include <system_error>

namespace plaxen {

std::expected<std::string, helper_common::IoError> resource_path() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(helper_common::IoError::from_error_code(error));
  // The folder beside the program file. (Appending ".." to the file itself
  // does not resolve here: the kernel wants a folder before "..".)
  const fs::path folder = fs::canonical(program.parent_path() / "GLSL", error);
  if (error) return std::unexpected(helper_common::IoError::from_error_code(error));
  return folder.string();
}

}  // namespace plaxen
