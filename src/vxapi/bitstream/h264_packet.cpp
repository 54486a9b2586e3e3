#include "vxapi/bitstream/h264_packet.h"

namespace vxapi {

namespace {

constexpr int kNonIdrSlice = 1;
constexpr int kAccessUnitDelimiter = 9;
constexpr int kFiller = 12;
constexpr int kHevcRaslN = 8;  // the last of the sub-layer non-reference slice types 0, 2, 4, 6, 8
constexpr int kHevcAccessUnitDelimiter = 35;
constexpr int kHevcFiller = 38;

// Calls `visit` with each NAL unit of a length-prefixed packet (never
// empty), until it answers false. False when `visit` did, or when the
// packet cannot be read.
template <class Visit>
bool each_nal_unit(std::span<const std::uint8_t> packet, int length_size, Visit&& visit) noexcept {
  if (length_size < 1 || length_size > 4) return false;
  const auto width = static_cast<std::size_t>(length_size);
  std::size_t pos = 0;
  while (pos < packet.size()) {
    if (packet.size() - pos < width) return false;
    std::size_t length = 0;
    for (std::size_t i = 0; i < width; ++i) length = (length << 8) | packet[pos + i];
    pos += width;
    if (length == 0 || length > packet.size() - pos) return false;
    if (!visit(packet.subspan(pos, length))) return false;
    pos += length;
  }
  return true;
}

}  // namespace

int h264_length_size(std::span<const std::uint8_t> extradata) noexcept {
  // configurationVersion 1, then profile, compatibility, level, and
  // lengthSizeMinusOne in the low two bits of the fifth byte.
  if (extradata.size() < 7 || extradata[0] != 1) return 0;
  const int size = (extradata[4] & 3) + 1;
  return size == 3 ? 0 : size;
}

bool is_unreferenced_picture(std::span<const std::uint8_t> packet, int length_size) noexcept {
  bool has_slice = false;
  const bool readable = each_nal_unit(packet, length_size, [&](std::span<const std::uint8_t> unit) {
    const std::uint8_t header = unit[0];
    const int type = header & 0x1F;
    const int ref_idc = (header >> 5) & 3;
    if ((header & 0x80) != 0) return false;  // forbidden_zero_bit
    if (type == kNonIdrSlice) {
      if (ref_idc != 0) return false;
      has_slice = true;
      return true;
    }
    return type == kAccessUnitDelimiter || type == kFiller;  // parameter sets, SEI, IDR...: keep
  });
  return readable && has_slice;
}

int hevc_length_size(std::span<const std::uint8_t> extradata) noexcept {
  // configurationVersion 1; lengthSizeMinusOne in the low two bits of byte 21.
  if (extradata.size() < 23 || extradata[0] != 1) return 0;
  const int size = (extradata[21] & 3) + 1;
  return size == 3 ? 0 : size;
}

int hevc_highest_temporal_id(std::span<const std::uint8_t> extradata) noexcept {
  // numTemporalLayers in bits 3 to 5 of byte 21; 0 means unknown.
  if (hevc_length_size(extradata) == 0) return -1;
  const int layers = (extradata[21] >> 3) & 7;
  return layers == 0 ? -1 : layers - 1;
}

bool is_unreferenced_hevc_picture(std::span<const std::uint8_t> packet, int length_size,
                                  int highest_temporal_id) noexcept {
  if (highest_temporal_id < 0) return false;
  bool has_slice = false;
  const bool readable = each_nal_unit(packet, length_size, [&](std::span<const std::uint8_t> unit) {
    if (unit.size() < 2 || (unit[0] & 0x80) != 0) return false;  // forbidden_zero_bit
    const int type = (unit[0] >> 1) & 0x3F;
    const int layer = ((unit[0] & 1) << 5) | (unit[1] >> 3);
    const int temporal_id = (unit[1] & 7) - 1;
    if (type == kHevcAccessUnitDelimiter || type == kHevcFiller) return true;
    if (type > kHevcRaslN || (type & 1) != 0) return false;  // referenced, reserved, IRAP, parameter sets, SEI...
    if (layer != 0 || temporal_id != highest_temporal_id) return false;
    has_slice = true;
    return true;
  });
  return readable && has_slice;
}

}  // namespace vxapi
