// libFuzzer target: rewriting HEVC packets, with parameter sets of any
// shape before them. The first byte picks the framing, the next two the
// length of the hvcC record or units behind start codes that come before
// the packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vxapi/bitstream/hevc_slice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::span<const std::uint8_t> bytes(data + 3, size - 3);
  const int length_size = data[0] % 6;
  const std::size_t split = std::min<std::size_t>(bytes.size(), (std::size_t{data[1]} << 8) | data[2]);
  vxapi::HevcParameterSets sets;
  sets.add_extradata(bytes.first(split));
  sets.wavefronts();
  vxapi::hevc_start_without_references(bytes.subspan(split), length_size, sets);
  return 0;
}
