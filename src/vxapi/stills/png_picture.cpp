/*
 * Decodes a PNG with libpng row by row into an 8-bit frame whose memory map_picture_buffer mapped.
 * PngReader feeds libpng from the MediaInput a piece at a time. libpng's errors longjmp through
 * png_failed to the setjmp in read_png_header or read_png_rows, which return false, and decode_png
 * then returns nothing. png_layout chooses the colour types and depths taken, and 16-bit rows pass
 * through a scratch row and to_8_bits. PngDeleter frees libpng's structures on every return.
 */
#include "vxapi/stills/row_picture.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace vxapi {

namespace {

// One mebibyte a piece.
constexpr std::size_t kPngPieceBytes = std::size_t{1} << 20;

// The file, read forwards a piece at a time from its start.
struct PngReader {
  const MediaInput* input = nullptr;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // of `piece` in the file
  std::vector<std::uint8_t> piece;
  std::size_t used = 0;

  // Copies across piece boundaries, loading the next piece where the last one ended; the first
  // call starts with an empty piece at offset 0. For a 1.5 MiB file, pieces of 1 MiB at 0 and 0.5
  // MiB at 1 MiB are read, and a read past that fails.
  bool read(std::uint8_t* out, std::size_t bytes) {
    while (bytes > 0) {
      if (used == piece.size()) {
        offset += piece.size();
        if (offset >= size) return false;
        // The last piece is cut to what is left of the file.
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPngPieceBytes, size - offset)));
        used = 0;
        if (!input->read_at(offset, piece)) return false;
      }
      const std::size_t taken = std::min(bytes, piece.size() - used);
      std::memcpy(out, piece.data() + used, taken);
      used += taken;
      out += taken;
      bytes -= taken;
    }
    return true;
  }
};

// libpng's read callback: a short read becomes png_error, which ends in png_failed's longjmp.
void read_png_data(png_structp png, png_bytep out, png_size_t bytes) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  if (!reader->read(out, bytes)) {
    png_error(png, "short read");
  }
}

// Never returns to libpng: it jumps to the setjmp of whichever reading function is running.
// Warnings are dropped.
void png_failed(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
void png_warned(png_structp /*png*/, png_const_charp /*message*/) {}

struct PngLayout {
  int channels = 0;  // of the 8-bit picture
  int depth = 0;     // bits a stored value
  AVPixelFormat stored = AV_PIX_FMT_NONE;
  AVPixelFormat decoded = AV_PIX_FMT_NONE;
};

// Palettes, grey with alpha, 16-bit grey and depths under 8 give channels 0, which means not
// taken. stored is FFmpeg's format for the file, and decoded is the 8-bit format held here.
PngLayout png_layout(int colour_type, int depth) {
  if (depth == 8) {
    switch (colour_type) {
      case PNG_COLOR_TYPE_RGB: return {3, 8, AV_PIX_FMT_RGB24, AV_PIX_FMT_RGB24};
      case PNG_COLOR_TYPE_RGBA: return {4, 8, AV_PIX_FMT_RGBA, AV_PIX_FMT_RGBA};
      case PNG_COLOR_TYPE_GRAY: return {1, 8, AV_PIX_FMT_GRAY8, AV_PIX_FMT_GRAY8};
      default: return {};
    }
  }
  if (depth == 16) {
    switch (colour_type) {
      case PNG_COLOR_TYPE_RGB: return {3, 16, AV_PIX_FMT_RGB48BE, AV_PIX_FMT_RGB24};
      case PNG_COLOR_TYPE_RGBA: return {4, 16, AV_PIX_FMT_RGBA64BE, AV_PIX_FMT_RGBA};
      default: return {};
    }
  }
  return {};
}

// What the header and the chunks before the picture say; false when the
// picture is not one this reader takes.
struct PngHeader {
  png_uint_32 width = 0, height = 0;
  PngLayout layout;
  AVRational aspect{0, 1};
  std::vector<std::uint8_t> icc;
};

// Everything that libpng may leave by longjmp is in here or plain: no
// destructor is skipped.
bool read_png_header(png_structp png, png_infop info, PngHeader& header, std::int64_t most_pixels) {
  // An error while reading the header chunks lands here and refuses the file.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  int depth = 0, colour_type = 0, interlace = 0;
  png_get_IHDR(png, info, &header.width, &header.height, &depth, &colour_type, &interlace, nullptr, nullptr);
  header.layout = png_layout(colour_type, depth);
  // Sizes must fit the frame's int width and height. A tRNS chunk would add transparency that the
  // plain RGB and grey layouts have no channel for.
  if (header.layout.channels == 0 || interlace != PNG_INTERLACE_NONE || png_get_valid(png, info, PNG_INFO_tRNS) ||
      header.width == 0 || header.height == 0 || header.width > 0x7FFFFFFF || header.height > 0x7FFFFFFF ||
      static_cast<std::int64_t>(header.width) * header.height > most_pixels) {
    return false;
  }
  png_uint_32 x = 0, y = 0;
  int unit = 0;
  // As FFmpeg reads pHYs: the ratio of the two densities, whatever the unit.
  if (png_get_pHYs(png, info, &x, &y, &unit) != 0 && x <= 0x7FFFFFFF && y <= 0x7FFFFFFF) {
    header.aspect = {static_cast<int>(x), static_cast<int>(y)};
  }
  png_charp name = nullptr;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  int compression = 0;
  // The profile is copied, since libpng's pointer belongs to its info struct.
  if (png_get_iCCP(png, info, &name, &compression, &profile, &length) != 0 && profile != nullptr && length > 0) {
    header.icc.assign(profile, profile + length);
  }
  return true;
}

bool read_png_rows(png_structp png, const PngHeader& header, AVFrame& frame, std::uint8_t* wide) {
  // A setjmp of its own, since the one in read_png_header ended when it returned.
  if (setjmp(png_jmpbuf(png))) return false;
  const std::size_t values = static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.layout.channels);
  for (png_uint_32 y = 0; y < header.height; ++y) {
    std::uint8_t* row = frame.data[0] + static_cast<std::ptrdiff_t>(y) * frame.linesize[0];
    if (header.layout.depth == 8) {
      png_read_row(png, row, nullptr);
      continue;
    }
    png_read_row(png, wide, nullptr);
    // Big-endian 16-bit values.
    for (std::size_t i = 0; i < values; ++i) {
      // 0x8080 gives (32896 × 255 + 32895) >> 16 = 128.
      row[i] = to_8_bits((std::uint32_t{wide[2 * i]} << 8) | wide[2 * i + 1]);
    }
  }
  // Reads the chunks after the picture data, so a file cut short after the picture still fails.
  png_read_end(png, nullptr);
  return true;
}

struct PngDeleter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // info is passed only when it was made.
  ~PngDeleter() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

}  // namespace

std::optional<RowPicture> decode_png(const MediaInput& input, std::int64_t most_pixels) {
  PngReader reader;
  reader.input = &input;
  const auto size = input.size();
  // An unknown size or fewer than 8 bytes, too few for the signature, is refused.
  if (!size || *size < 8) return std::nullopt;
  reader.size = *size;
  PngDeleter png;
  png.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
  if (png.png == nullptr) return std::nullopt;
  png.info = png_create_info_struct(png.png);
  if (png.info == nullptr) return std::nullopt;
  png_set_read_fn(png.png, &reader, read_png_data);
  // FFmpeg checks neither the CRCs nor the Adler sums; a picture it
  // decodes, this reader decodes too.
  png_set_crc_action(png.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
  png_set_option(png.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  // Replaces libpng's own width and height limits, so the checks in read_png_header decide.
  png_set_user_limits(png.png, 0x7FFFFFFF, 0x7FFFFFFF);
  PngHeader header;
  if (!read_png_header(png.png, png.info, header, most_pixels)) return std::nullopt;

  RowPicture picture;
  picture.frame.reset(av_frame_alloc());
  if (picture.frame == nullptr) return std::nullopt;
  AVFrame& frame = *picture.frame;
  frame.format = header.layout.decoded;
  frame.width = static_cast<int>(header.width);
  frame.height = static_cast<int>(header.height);
  if (!map_picture_buffer(frame)) return std::nullopt;
  std::vector<std::uint8_t> wide;
  // One 16-bit row: 960 RGB pixels take 5760 bytes. For 8-bit rows, wide stays empty and is never
  // touched.
  if (header.layout.depth == 16) wide.resize(static_cast<std::size_t>(header.width) * header.layout.channels * 2);
  if (!read_png_rows(png.png, header, frame, wide.data())) return std::nullopt;

  frame.key_frame = 1;
  frame.pict_type = AV_PICTURE_TYPE_I;
  // The aspect goes both on the frame and on the result.
  frame.sample_aspect_ratio = header.aspect;
  if (!header.icc.empty()) {
    AVFrameSideData* side = av_frame_new_side_data(&frame, AV_FRAME_DATA_ICC_PROFILE, header.icc.size());
    if (side == nullptr) return std::nullopt;
    std::memcpy(side->data, header.icc.data(), header.icc.size());
  }
  picture.stored_format = header.layout.stored;
  picture.sample_aspect_ratio = header.aspect;
  return picture;
}

}  // namespace vxapi
