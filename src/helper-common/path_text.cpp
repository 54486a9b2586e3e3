/*
 * Sizes the string with utf8_lossy_size first, so write_utf8_lossy fills it in one pass without
 * resizing.
 */
#include "helper-common/path_text.h"

#include <cstdint>

#include "proto/utf8.h"

namespace helper_common {

std::string lossy_utf8(std::string_view bytes) {
  std::string out(zq::wire::utf8_lossy_size(bytes), '\0');
  zq::wire::write_utf8_lossy(bytes, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

}  // namespace helper_common
