// libFuzzer target: reading H.264 packets, avcC records and their sequence
// headers, of any shape.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vxapi/bitstream/h264_packet.h"
#include "vxapi/bitstream/h264_sequence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const int from_record = vxapi::h264_length_size(bytes);
  vxapi::h264_sequence(bytes);
  if (!bytes.empty()) {
    // The first byte picks the length size, including ones no stream has.
    const int length_size = bytes[0] % 6;
    vxapi::is_unreferenced_picture(bytes.subspan(1), length_size);
    vxapi::is_unreferenced_picture(bytes.subspan(1), from_record);
    vxapi::is_unreferenced_hevc_picture(bytes.subspan(1), length_size, bytes[0] % 3 - 1);
    vxapi::is_unreferenced_hevc_picture(bytes.subspan(1), vxapi::hevc_length_size(bytes),
                                           vxapi::hevc_highest_temporal_id(bytes));
  }
  return 0;
}
