/*
 * Allocates single-plane picture buffers from anonymous memory mappings, and shrinks packed 8-bit
 * pictures by averaging square blocks of pixels. map_picture_buffer gives a frame a row pitch
 * rounded up to 64 bytes and a reference-counted buffer that is unmapped when its last reference
 * goes. box_reduce uses it to allocate the smaller frame. For each output row it sums every source
 * row of that block row into one row of per-channel accumulators, then divides each sum by the
 * number of pixels that fed it.
 */
#include "vxapi/row_picture.h"

#include <sys/mman.h>

#include <algorithm>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace vxengine {

namespace {

// The mapping length arrives as the opaque pointer given to av_buffer_create, so munmap is called
// with exactly the size that mmap mapped.
void unmap_picture(void* bytes, std::uint8_t* data) { ::munmap(data, reinterpret_cast<std::size_t>(bytes)); }

}  // namespace

bool map_picture_buffer(AVFrame& frame) {
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (format == nullptr || frame.width <= 0 || frame.height <= 0) return false;
  constexpr std::size_t kAlign = 64;  // and as much again past the end, for scalers that read ahead
  // The row pitch is rounded up to a multiple of kAlign: a width of 100 RGB pixels at 3 bytes each
  // is 300 bytes, padded to 320.
  const std::size_t row = (static_cast<std::size_t>(frame.width) * format->comp[0].step + kAlign - 1) / kAlign * kAlign;
  const std::size_t bytes = row * static_cast<std::size_t>(frame.height) + kAlign;
  // An anonymous mapping starts zero-filled, so the row padding and the tail slack read as zero.
  void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return false;
  frame.buf[0] = av_buffer_create(static_cast<std::uint8_t*>(data), bytes, unmap_picture,
                                  reinterpret_cast<void*>(bytes), 0);
  // Without a buffer no free callback is attached, so the mapping must be released here.
  if (frame.buf[0] == nullptr) {
    ::munmap(data, bytes);
    return false;
  }
  frame.data[0] = frame.buf[0]->data;
  frame.linesize[0] = static_cast<int>(row);
  // For a packed format, FFmpeg expects extended_data to point at data.
  frame.extended_data = frame.data;
  return true;
}

FramePtr box_reduce(const AVFrame& picture, int factor) {
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture.format));
  // Only packed, non-palette formats qualify, with 8-bit components and one byte per component in
  // each pixel (RGB24 or RGBA, say); any other format, or a factor below 2, gives null.
  if (factor < 2 || format == nullptr || (format->flags & (AV_PIX_FMT_FLAG_PLANAR | AV_PIX_FMT_FLAG_PAL)) != 0 ||
      format->comp[0].depth != 8 || format->comp[0].step != format->nb_components) {
    return nullptr;
  }
  const int channels = format->nb_components;
  FramePtr reduced(av_frame_alloc());
  if (reduced == nullptr) return nullptr;
  reduced->format = picture.format;
  // Dividing with rounding up gives a partial edge block its own pixel: a width of 1001 with
  // factor 4 gives 251.
  reduced->width = (picture.width + factor - 1) / factor;
  reduced->height = (picture.height + factor - 1) / factor;
  // On failure the FramePtr frees the half-built frame.
  if (!map_picture_buffer(*reduced) || av_frame_copy_props(reduced.get(), &picture) < 0) return nullptr;
  const std::size_t values = static_cast<std::size_t>(reduced->width) * channels;
  std::vector<std::uint32_t> sums(values);
  for (int y = 0; y < reduced->height; ++y) {
    std::fill(sums.begin(), sums.end(), 0U);
    // The last block row can be shorter: with height 10 and factor 4, the block row at y = 2
    // starts at row 8 and covers 2 rows.
    const int first = y * factor, rows = std::min(factor, picture.height - first);
    for (int row = first; row < first + rows; ++row) {
      const std::uint8_t* in = picture.data[0] + static_cast<std::ptrdiff_t>(row) * picture.linesize[0];
      // Block by block: each output pixel's sums gather `factor` pixels.
      std::uint32_t* sum = sums.data();
      // `sum` moves forward by one pixel's worth of accumulators for each block, so source pixel x
      // feeds the sums of output pixel x / factor.
      for (int x = 0; x < picture.width; x += factor, sum += channels) {
        const int end = std::min(x + factor, picture.width) * channels;
        for (int i = x * channels; i < end; i += channels) {
          for (int c = 0; c < channels; ++c) sum[c] += in[i + c];
        }
      }
    }
    std::uint8_t* out = reduced->data[0] + static_cast<std::ptrdiff_t>(y) * reduced->linesize[0];
    for (int x = 0; x < reduced->width; ++x) {
      // The last column and row of blocks may be cut short by the edge.
      const std::uint32_t count =
          static_cast<std::uint32_t>(std::min(factor, picture.width - x * factor) * rows);
      for (int c = 0; c < channels; ++c) {
        // Adding count / 2 rounds to the nearest value: a sum of 7 over 2 pixels gives (7 + 1) / 2
        // = 4.
        out[x * channels + c] = static_cast<std::uint8_t>((sums[static_cast<std::size_t>(x) * channels + c] + count / 2) / count);
      }
    }
  }
  return reduced;
}

}  // namespace vxengine
