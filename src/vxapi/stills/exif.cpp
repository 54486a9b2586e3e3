/*
 * Finds a JPEG's EXIF orientation by walking its marker segments up to the first scan and taking
 * the first APP1 segment that begins with the Exif header. Inside it, tag 0x0112 is read from the
 * first IFD of the TIFF data. exif_orientation_transform then turns the values 1 to 8 into a
 * mirror followed by a clockwise turn. Every read is range-checked against the given span, so a
 * truncated head gives 0 rather than reading past its end.
 */
#include "vxapi/stills/exif.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace vxapi {

namespace {

constexpr std::uint8_t kStartOfScan = 0xDA;
constexpr std::uint8_t kEndOfImage = 0xD9;
constexpr std::uint8_t kApp1 = 0xE1;
constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShort = 3;

struct Reader {
  std::span<const std::uint8_t> bytes;
  bool big_endian = true;

  // Comparing count against the bytes left avoids the overflow that at + count could cause. u16
  // and u32 do no checks of their own, so callers call has first.
  bool has(std::size_t at, std::size_t count) const { return at <= bytes.size() && count <= bytes.size() - at; }
  std::uint32_t u16(std::size_t at) const {
    return big_endian ? (std::uint32_t{bytes[at]} << 8) | bytes[at + 1]
                      : (std::uint32_t{bytes[at + 1]} << 8) | bytes[at];
  }
  std::uint32_t u32(std::size_t at) const {
    return big_endian ? (u16(at) << 16) | u16(at + 2) : (u16(at + 2) << 16) | u16(at);
  }
};

// The orientation tag of the first IFD of a TIFF structure.
int tiff_orientation(std::span<const std::uint8_t> tiff) noexcept {
  Reader r{tiff};
  if (!r.has(0, 8)) return 0;
  // "II" marks little-endian TIFF data and "MM" big-endian; anything else is not TIFF.
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    r.big_endian = false;
  } else if (!(tiff[0] == 'M' && tiff[1] == 'M')) {
    return 0;
  }
  // 42 is the TIFF header's fixed magic number.
  if (r.u16(2) != 42) return 0;
  // The IFD offset counts from the start of the TIFF data, not of the JPEG.
  const std::size_t ifd = r.u32(4);
  if (!r.has(ifd, 2)) return 0;
  const std::uint32_t entries = r.u16(ifd);
  for (std::uint32_t i = 0; i < entries; ++i) {
    // Each 12-byte entry follows the IFD's 2-byte entry count.
    const std::size_t entry = ifd + 2 + static_cast<std::size_t>(i) * 12;
    if (!r.has(entry, 12)) return 0;
    if (r.u16(entry) != kOrientationTag) continue;
    // Only a single SHORT, held in the first two bytes of the value field, is accepted; any other
    // form gives 0 without searching further.
    if (r.u16(entry + 2) != kShort || r.u32(entry + 4) != 1) return 0;
    const std::uint32_t value = r.u16(entry + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
  }
  return 0;
}

}  // namespace

void for_each_jpeg_segment(std::span<const std::uint8_t> head,
                           const std::function<bool(std::uint8_t, std::span<const std::uint8_t>)>& each) {
  // The file must begin with the FF D8 start-of-image marker.
  if (head.size() < 4 || head[0] != 0xFF || head[1] != 0xD8) return;
  std::size_t pos = 2;
  for (;;) {
    // Markers may be preceded by any number of fill bytes.
    while (pos < head.size() && head[pos] == 0xFF && pos + 1 < head.size() && head[pos + 1] == 0xFF) ++pos;
    if (pos + 4 > head.size() || head[pos] != 0xFF) return;
    const std::uint8_t marker = head[pos + 1];
    // Entropy-coded data follows the start of scan, so no further segments can be walked after it.
    if (marker == kStartOfScan || marker == kEndOfImage) return;
    // The big-endian length counts its own two bytes, so a length of 0x0010 means a 14-byte body.
    const std::size_t length = (std::size_t{head[pos + 2]} << 8) | head[pos + 3];
    if (length < 2) return;
    const std::size_t body = pos + 4;
    const std::size_t body_size = length - 2;
    if (body_size > head.size() - body) return;  // cut off: nothing more to read
    if (!each(marker, head.subspan(body, body_size))) return;
    pos = body + body_size;
  }
}

int jpeg_exif_orientation(std::span<const std::uint8_t> head) noexcept {
  int orientation = 0;
  for_each_jpeg_segment(head, [&](std::uint8_t marker, std::span<const std::uint8_t> body) {
    constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
    if (marker != kApp1 || body.size() < sizeof kExif || !std::equal(std::begin(kExif), std::end(kExif), body.begin())) {
      return true;
    }
    orientation = tiff_orientation(body.subspan(sizeof kExif));
    // The walk stops at the first Exif segment even when it holds no valid orientation.
    return false;
  });
  return orientation;
}

Orientation exif_orientation_transform(int orientation) noexcept {
  // Orientation 1, and any other value, falls to the default and shows the picture as stored; 5,
  // for example, mirrors it and then turns it 270 degrees clockwise.
  switch (orientation) {
    case 2: return {0, true};
    case 3: return {180, false};
    case 4: return {180, true};
    case 5: return {270, true};
    case 6: return {90, false};
    case 7: return {90, true};
    case 8: return {270, false};
    default: return {0, false};
  }
}

}  // namespace vxapi
