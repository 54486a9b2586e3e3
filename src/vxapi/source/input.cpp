#include "vxapi/source/input.h"

namespace vxapi {

std::vector<std::uint8_t> read_input(const MediaInput& input) {
  const auto size = input.size();
  if (!size || *size == 0 || *size > kMostInputBytes) return {};
  std::vector<std::uint8_t> bytes = input.head(static_cast<std::size_t>(*size));
  if (bytes.size() != *size) return {};  // changed while read: not the file it was
  return bytes;
}

}  // namespace vxapi
