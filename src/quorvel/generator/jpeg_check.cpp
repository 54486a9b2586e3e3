/*
 * Checks that a thumbnail's bytes form one plain JPEG stream, and bounds how large such a stream
 * may be for a box. `jpeg_byte_bound` gives a byte ceiling from the box's sides. `jpeg_problem`
 * walks the markers from SOI to EOI, requiring one frame header that fits the box and a scan
 * before the end. It returns a phrase naming the first problem found, or nothing.
 */
#include "quorvel/generator/jpeg_check.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorvel::generator {

namespace {

constexpr std::uint8_t kJpegMarker = 0xFF;
constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kTem = 0x01;

// RST0 to RST7 have no length field and may also occur inside entropy-coded data.
bool is_restart(std::uint8_t marker) { return marker >= 0xD0 && marker <= 0xD7; }

// The start-of-frame markers of every coding process (C4 is DHT, C8 JPG, CC DAC).
bool is_frame(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::uint32_t big_endian_16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 8) | bytes[at + 1];
}

// For example, `rounded_up(100, 16)` is 112.
std::uint64_t rounded_up(std::uint64_t value, std::uint64_t step) { return (value + step - 1) / step * step; }

}  // namespace

std::uint64_t jpeg_byte_bound(JpegBox box) {
  // JPEG's own limit stands in for a side the box leaves open.
  const std::uint64_t width = box.width == 0 ? 65535 : box.width;
  const std::uint64_t height = box.height == 0 ? 65535 : box.height;
  // An 8 x 8 block: the DC code (16 + 11 bits) and 63 AC codes (16 + 10 bits)
  // make 1,665 bits, 209 bytes, 418 with every byte stuffed.
  constexpr std::uint64_t kBlockBytes = 418;
  constexpr std::uint64_t kComponents = 4;
  constexpr std::uint64_t kHeaders = std::uint64_t{1} << 20;
  // Rounding each side to 16 covers 2 x 2 subsampled MCUs. For a 320 x 240 box: 40 x 30 = 1,200
  // blocks, times 4 x 418 is 2,006,400, plus 1 MiB of headers gives 3,054,976 (unless
  // `kMaxThumbnailBytes` is smaller).
  const std::uint64_t blocks = rounded_up(width, 16) / 8 * (rounded_up(height, 16) / 8);
  return std::min(kMaxThumbnailBytes, kHeaders + blocks * kComponents * kBlockBytes);
}

std::optional<std::string> jpeg_problem(std::span<const std::uint8_t> bytes, JpegBox box) {
  const std::size_t size = bytes.size();
  if (size < 4 || bytes[0] != kJpegMarker || bytes[1] != kSoi) return "without the start and end of a JPEG";
  std::size_t at = 2;
  bool framed = false;
  bool scanned = false;
  for (;;) {
    // On the first pass `at` is 2, so a file whose SOI is not followed by a marker reports byte 2.
    if (at >= size || bytes[at] != kJpegMarker) return fmt::format("with no marker at byte {}", at);
    while (at < size && bytes[at] == kJpegMarker) ++at;  // fill bytes
    if (at >= size) return "cut off in a marker";
    const std::uint8_t marker = bytes[at++];
    if (marker == kEoi) {
      if (!scanned) return "that ends before its first scan";
      // Bytes after EOI are refused, so nothing can trail the image.
      if (at != size) return fmt::format("with {} bytes after its end", size - at);
      return std::nullopt;
    }
    // A second SOI is refused, and 0x00 is only valid as stuffing inside scan data.
    if (marker == kSoi || marker == 0x00) return fmt::format("with a misplaced marker at byte {}", at - 1);
    if (marker == kTem || is_restart(marker)) continue;  // markers without a segment
    if (at + 2 > size) return "cut off in a segment's length";
    const std::uint32_t length = big_endian_16(bytes, at);
    // The length counts its own two bytes, so a value below 2 is malformed.
    if (length < 2 || at + length > size) return fmt::format("with a segment that overruns at byte {}", at);
    const std::size_t body = at + 2;
    const std::size_t end = at + length;
    at = end;
    if (is_frame(marker)) {
      if (framed) return "with a second frame header";
      if (length < 8) return "with a frame header that is too short";
      // The body holds a precision byte, then height, width, the component count, and 3 bytes per
      // component.
      const std::uint32_t height = big_endian_16(bytes, body + 1);
      const std::uint32_t width = big_endian_16(bytes, body + 3);
      const std::uint32_t components = bytes[body + 5];
      if (components == 0 || length != 8 + 3 * components) return "with a malformed frame header";
      if (width == 0 || height == 0 || (box.width != 0 && width > box.width) ||
          (box.height != 0 && height > box.height)) {
        return fmt::format("of {} x {} pixels for a box of {} x {}", width, height, box.width, box.height);
      }
      framed = true;
    } else if (marker == kSos) {
      if (!framed) return "with a scan before its frame header";
      // A scan header holds a count byte, 2 bytes per component, and 3 more bytes: 6 + 2n with its
      // length.
      if (length < 3 || length != 6 + 2 * std::uint32_t{bytes[body]}) return "with a malformed scan header";
      scanned = true;
      // The entropy-coded data: up to a marker other than a stuffed byte or a restart.
      while (at + 1 < size && !(bytes[at] == kJpegMarker && bytes[at + 1] != 0x00 && !is_restart(bytes[at + 1]))) ++at;
      if (at + 1 >= size) return "cut off in a scan";
    }
  }
}

}  // namespace quorvel::generator
