#include "vxapi/h264_packet.h"

namespace vxengine {

namespace {

constexpr int kNonIdrSlice = 1;
constexpr int kAccessUnitDelimiter = 9;
constexpr int kFiller = 12;

}  // namespace

int h264_length_size(std::span<const std::uint8_t> extradata) noexcept {
  // configurationVersion 1, then profile, compatibility, level, and
  // lengthSizeMinusOne in the low two bits of the fifth byte.
  if (extradata.size() < 7 || extradata[0] != 1) return 0;
  const int size = (extradata[4] & 3) + 1;
  return size == 3 ? 0 : size;
}

bool is_unreferenced_picture(std::span<const std::uint8_t> packet, int length_size) noexcept {
  if (length_size < 1 || length_size > 4) return false;
  const auto width = static_cast<std::size_t>(length_size);
  bool has_slice = false;
  std::size_t pos = 0;
  while (pos < packet.size()) {
    if (packet.size() - pos < width) return false;
    std::size_t length = 0;
    for (std::size_t i = 0; i < width; ++i) length = (length << 8) | packet[pos + i];
    pos += width;
    if (length == 0 || length > packet.size() - pos) return false;
    const std::uint8_t header = packet[pos];
    const int type = header & 0x1F;
    const int ref_idc = (header >> 5) & 3;
    if ((header & 0x80) != 0) return false;  // forbidden_zero_bit
    if (type == kNonIdrSlice) {
      if (ref_idc != 0) return false;
      has_slice = true;
    } else if (type != kAccessUnitDelimiter && type != kFiller) {
      return false;  // parameter sets, SEI, end of sequence, IDR...: keep
    }
    pos += length;
  }
  return has_slice;
}

}  // namespace vxengine
