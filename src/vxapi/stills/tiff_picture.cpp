/*
 * Decodes a TIFF into an FFmpeg frame through libtiff, which reads from a MediaInput by way of
 * client callbacks that share one TiffFile cursor. decode_tiff silences libtiff's messages, reads
 * the tags, and accepts only stripped, interleaved, unsigned 8- or 16-bit RGB, RGBA with
 * unassociated alpha, or 8-bit gray. It then reads scanline by scanline into the frame's buffer,
 * narrowing 16-bit samples with to_8_bits. Each unsupported or failing case returns nullopt. The
 * picture also gets a square aspect when both resolutions are present and equal, the ICC profile
 * as side data, and the file's own stored format.
 */
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "vxapi/stills/row_picture.h"

namespace vxapi {

namespace {

// The file as libtiff reads it: from wherever it last sought.
struct TiffFile {
  const MediaInput* input = nullptr;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
};

// Clamps each read to the bytes left after position, so a read at or past the end returns 0 and a
// failed read_at returns -1; e.g. size 100, position 90, 20 asked gives 10 and position 100.
tmsize_t read_tiff(thandle_t handle, void* out, tmsize_t bytes) {
  auto* file = static_cast<TiffFile*>(handle);
  if (bytes <= 0 || file->position >= file->size) return 0;
  const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(bytes),
                                                                      file->size - file->position));
  if (!file->input->read_at(file->position, {static_cast<std::uint8_t*>(out), taken})) return -1;
  file->position += taken;
  return static_cast<tmsize_t>(taken);
}

// Writes always fail, as the file is opened only for reading.
tmsize_t write_tiff(thandle_t /*handle*/, void* /*data*/, tmsize_t /*bytes*/) { return -1; }

// Any whence other than SEEK_CUR or SEEK_END is taken from 0, as SEEK_SET; a position past size is
// kept, and read_tiff then returns 0.
toff_t seek_tiff(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<TiffFile*>(handle);
  std::uint64_t from = 0;
  if (whence == SEEK_CUR) from = file->position;
  if (whence == SEEK_END) from = file->size;
  file->position = from + offset;
  return file->position;
}

int close_tiff(thandle_t /*handle*/) { return 0; }
toff_t size_of_tiff(thandle_t handle) { return static_cast<TiffFile*>(handle)->size; }
int map_tiff(thandle_t /*handle*/, void** /*base*/, toff_t* /*size*/) { return 0; }  // read, never mapped
void unmap_tiff(thandle_t /*handle*/, void* /*base*/, toff_t /*size*/) {}

// Kept quiet: a file libtiff finds fault with goes to FFmpeg.
int tiff_said(TIFF* /*tiff*/, void* /*user*/, const char* /*module*/, const char* /*format*/, va_list /*args*/) {
  // Returning nonzero marks the message as handled, so libtiff does not also pass it to its global
  // handlers.
  return 1;
}

// These deleters let every early return close the TIFF and free the open options.
struct TiffCloser {
  void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};
struct OptionsFreer {
  void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};

}  // namespace

std::optional<RowPicture> decode_tiff(const MediaInput& input, std::int64_t most_pixels) {
  TiffFile file;
  file.input = &input;
  const auto size = input.size();
  // Fewer than 8 bytes cannot hold a TIFF header: byte order, magic number and first directory
  // offset.
  if (!size || *size < 8) return std::nullopt;
  file.size = *size;
  std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
  if (options == nullptr) return std::nullopt;
  // Set in the open options, so messages raised while TIFFClientOpenExt reads the header are
  // silenced too.
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_said, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_said, nullptr);
  // "m": read, never mapped.
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("picture", "rm", &file, read_tiff, write_tiff, seek_tiff,
                                                           close_tiff, size_of_tiff, map_tiff, unmap_tiff,
                                                           options.get()));
  // Tiled files are refused because the pixels are read only with TIFFReadScanline.
  if (tiff == nullptr || TIFFIsTiled(tiff.get())) return std::nullopt;
  std::uint32_t width = 0, height = 0;
  std::uint16_t depth = 0, samples = 0, planes = 0, photometric = 0, format = SAMPLEFORMAT_UINT;
  // Width, height and photometric must be present; depth, samples and planar layout fall back to
  // libtiff's defaults.
  if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1 ||
      TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &depth) != 1 ||
      TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples) != 1 ||
      TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planes) != 1 ||
      TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
    return std::nullopt;
  }
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
  // Sides are capped so they fit the frame's int fields, and the product is taken in 64 bits:
  // 70000 × 70000 = 4.9e9 would overflow 32 bits.
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF ||
      static_cast<std::int64_t>(width) * height > most_pixels || planes != PLANARCONFIG_CONTIG ||
      format != SAMPLEFORMAT_UINT || (depth != 8 && depth != 16)) {
    return std::nullopt;
  }
  // The file's byte order picks the LE or BE name for 16-bit data, and it is kept only as
  // stored_format.
  const bool little = !TIFFIsBigEndian(tiff.get());
  AVPixelFormat stored = AV_PIX_FMT_NONE, decoded = AV_PIX_FMT_NONE;
  // `stored` names the file's samples; `decoded` names the frame's, always 8 bits per sample.
  if (photometric == PHOTOMETRIC_RGB && samples == 3) {
    stored = depth == 8 ? AV_PIX_FMT_RGB24 : little ? AV_PIX_FMT_RGB48LE : AV_PIX_FMT_RGB48BE;
    decoded = AV_PIX_FMT_RGB24;
  } else if (photometric == PHOTOMETRIC_RGB && samples == 4) {
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    // Four samples pass only when the single extra one is unassociated alpha, which matches RGBA's
    // not-premultiplied layout.
    if (TIFFGetField(tiff.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra) != 1 || extra_count != 1 ||
        extra[0] != EXTRASAMPLE_UNASSALPHA) {
      return std::nullopt;
    }
    stored = depth == 8 ? AV_PIX_FMT_RGBA : little ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA64BE;
    decoded = AV_PIX_FMT_RGBA;
  } else if (photometric == PHOTOMETRIC_MINISBLACK && samples == 1 && depth == 8) {
    stored = decoded = AV_PIX_FMT_GRAY8;
  } else {
    return std::nullopt;
  }
  // Pixels of another shape than square are left to FFmpeg, which takes
  // their shape from the two resolutions' exact fractions.
  float x_resolution = 0, y_resolution = 0;
  const bool has_x = TIFFGetField(tiff.get(), TIFFTAG_XRESOLUTION, &x_resolution) == 1 && x_resolution > 0;
  const bool has_y = TIFFGetField(tiff.get(), TIFFTAG_YRESOLUTION, &y_resolution) == 1 && y_resolution > 0;
  // Only two present and unequal resolutions refuse the file; with one or neither, decoding goes
  // on, but no aspect is set.
  if (has_x && has_y && x_resolution != y_resolution) return std::nullopt;

  RowPicture picture;
  picture.frame.reset(av_frame_alloc());
  if (picture.frame == nullptr) return std::nullopt;
  AVFrame& frame = *picture.frame;
  frame.format = decoded;
  frame.width = static_cast<int>(width);
  frame.height = static_cast<int>(height);
  if (!map_picture_buffer(frame)) return std::nullopt;
  const std::size_t values = static_cast<std::size_t>(width) * samples;
  // libtiff's row size must be width × samples × bytes per sample, e.g. 100 RGB pixels at 16 bits
  // give 600. Each read then yields exactly `values` samples, which is the size of `wide`.
  if (static_cast<std::size_t>(TIFFScanlineSize64(tiff.get())) != values * (depth / 8)) return std::nullopt;
  // Allocated only for 16-bit files, and reused for every row.
  std::vector<std::uint16_t> wide(depth == 16 ? values : 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows start at linesize steps, which may exceed width × samples.
    std::uint8_t* row = frame.data[0] + static_cast<std::ptrdiff_t>(y) * frame.linesize[0];
    if (depth == 8) {
      // At 8 bits the file's layout is the frame's, so the scanline goes straight into the row.
      if (TIFFReadScanline(tiff.get(), row, y, 0) != 1) return std::nullopt;
      continue;
    }
    // libtiff hands 16-bit values in this machine's order.
    if (TIFFReadScanline(tiff.get(), wide.data(), y, 0) != 1) return std::nullopt;
    // Each 16-bit value becomes one byte, so the row gets `values` bytes.
    for (std::size_t i = 0; i < values; ++i) row[i] = to_8_bits(wide[i]);
  }

  frame.key_frame = 1;
  frame.pict_type = AV_PICTURE_TYPE_I;
  if (has_x && has_y) frame.sample_aspect_ratio = picture.sample_aspect_ratio = AVRational{1, 1};
  std::uint32_t profile_bytes = 0;
  void* profile = nullptr;
  if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &profile_bytes, &profile) == 1 && profile != nullptr &&
      profile_bytes > 0) {
    AVFrameSideData* side = av_frame_new_side_data(&frame, AV_FRAME_DATA_ICC_PROFILE, profile_bytes);
    // A failed side-data allocation fails the whole decode.
    if (side == nullptr) return std::nullopt;
    std::memcpy(side->data, profile, profile_bytes);
  }
  picture.stored_format = stored;
  return picture;
}

}  // namespace vxapi
