// The check of a thumbnail that came from the confined child, before the
// service writes it as its own file: its bytes must be one JPEG of at most
// the asked size, and nothing else.
//
//   JpegBox box{320, 180};                        // the box the frame was fitted into
//   if (bytes.size() > jpeg_byte_bound(box)) ...  // more than such a JPEG can need
//   if (auto wrong = jpeg_problem(bytes, box)) ... // *wrong says what is wrong
//
// The marker structure is walked from SOI to EOI: every segment whole, one
// frame header (SOF) before the first scan (SOS), each scan's entropy-coded
// data up to the next marker, EOI as the last two bytes. The frame's width and
// height must be at least one and within the box (a side of 0 in the box
// leaves that side unbounded). The entropy-coded data is not decoded: the
// host's reader decodes it, and a broken picture there is no more than a
// broken picture; what the check rules out is a file that is something else
// as well (a JPEG start and end around a page of HTML, data after EOI).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorvel::generator {

struct JpegBox {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The largest JPEG a frame of the box can take: every 8 x 8 block of four
// components at the longest codes with every byte stuffed, and a megabyte of
// headers and tables; at most kMaxThumbnailBytes.
std::uint64_t jpeg_byte_bound(JpegBox box);

// The most bytes the service takes from a child as a thumbnail.
inline constexpr std::uint64_t kMaxThumbnailBytes = std::uint64_t{32} << 20;

// Nothing for a JPEG of the box; otherwise what is wrong, as a short text
// ("with 12 bytes after its end", "of 4000 x 3000 pixels for a box of 320 x 180").
std::optional<std::string> jpeg_problem(std::span<const std::uint8_t> bytes, JpegBox box);

}  // namespace quorvel::generator
