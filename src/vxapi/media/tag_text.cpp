/*
 * Walks the text one step at a time, copying each valid character whole and writing U+FFFD's three
 * bytes for any other byte.
 */
#include "vxapi/media/tag_text.h"

#include "base/utf8.h"

namespace vxapi {

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const zq::base::Utf8Step step = zq::base::utf8_step(text.substr(i));
    if (step.valid) {
      out.append(text.substr(i, step.size));
      i += step.size;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace vxapi
