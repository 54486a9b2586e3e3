// libFuzzer target: rewriting HEVC packets, with parameter sets of any
// shape before them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vxapi/hevc_slice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span<const std::uint8_t> bytes(data + 2, size - 2);
  // The first byte picks the framing, the second where the parameter sets
  // end and the packet begins.
  const int length_size = data[0] % 6;
  const std::size_t split = bytes.size() * data[1] / 256;
  vxengine::HevcParameterSets sets;
  sets.add_extradata(bytes.first(split));
  vxengine::hevc_start_without_references(bytes.subspan(split), length_size, sets);
  return 0;
}
