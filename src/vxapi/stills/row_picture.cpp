#include "vxapi/stills/row_picture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace vxapi {

namespace {

constexpr std::size_t kRowAlign = 64;

std::size_t aligned_row(std::size_t bytes) { return (bytes + kRowAlign - 1) / kRowAlign * kRowAlign; }

void unmap_picture(void* bytes, std::uint8_t* data) { ::munmap(data, reinterpret_cast<std::size_t>(bytes)); }

}  // namespace

bool map_picture_buffer(AVFrame& frame) {
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (format == nullptr || frame.width <= 0 || frame.height <= 0) return false;
  // Rows aligned, and as much again past the end, for scalers that read ahead.
  const std::size_t row = aligned_row(static_cast<std::size_t>(frame.width) * format->comp[0].step);
  const std::size_t bytes = row * static_cast<std::size_t>(frame.height) + kRowAlign;
  void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return false;
  frame.buf[0] = av_buffer_create(static_cast<std::uint8_t*>(data), bytes, unmap_picture,
                                  reinterpret_cast<void*>(bytes), 0);
  if (frame.buf[0] == nullptr) {
    ::munmap(data, bytes);
    return false;
  }
  frame.data[0] = frame.buf[0]->data;
  frame.linesize[0] = static_cast<int>(row);
  frame.extended_data = frame.data;
  return true;
}

namespace {

// The components a pixel of `picture` has, when it is one that box
// reduction takes (8 bits a value, side by side); 0 otherwise.
int packed_channels(const AVFrame& picture) {
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture.format));
  if (format == nullptr || (format->flags & (AV_PIX_FMT_FLAG_PLANAR | AV_PIX_FMT_FLAG_PAL)) != 0 ||
      format->comp[0].depth != 8 || format->comp[0].step != format->nb_components) {
    return 0;
  }
  return format->nb_components;
}

// Writes `picture` made `factor` times smaller into rows `stride` bytes
// apart at `out`. Each output row is written only after the rows it comes
// from are read, and lies before every row read later: `out` may be the
// picture's own memory when `stride` is at most its own.
template <int channels>
void reduce_rows_of(const AVFrame& picture, int factor, std::uint8_t* out, std::size_t stride) {
  const int width = (picture.width + factor - 1) / factor, height = (picture.height + factor - 1) / factor;
  const std::size_t values = static_cast<std::size_t>(width) * channels;
  std::vector<std::uint32_t> sums(values);
  for (int y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 0U);
    const int first = y * factor, rows = std::min(factor, picture.height - first);
    for (int row = first; row < first + rows; ++row) {
      const std::uint8_t* in = picture.data[0] + static_cast<std::ptrdiff_t>(row) * picture.linesize[0];
      // Block by block: each output pixel's sums gather `factor` pixels.
      std::uint32_t* sum = sums.data();
      for (int x = 0; x < picture.width; x += factor, sum += channels) {
        const int end = std::min(x + factor, picture.width) * channels;
        for (int i = x * channels; i < end; i += channels) {
          for (int c = 0; c < channels; ++c) sum[c] += in[i + c];
        }
      }
    }
    std::uint8_t* to = out + static_cast<std::ptrdiff_t>(y) * static_cast<std::ptrdiff_t>(stride);
    for (int x = 0; x < width; ++x) {
      // The last column and row of blocks may be cut short by the edge.
      const auto count = static_cast<std::uint32_t>(std::min(factor, picture.width - x * factor) * rows);
      for (int c = 0; c < channels; ++c) {
        const std::uint32_t sum = sums[static_cast<std::size_t>(x) * channels + c];
        to[x * channels + c] = static_cast<std::uint8_t>((sum + count / 2) / count);
      }
    }
  }
}

// The component count fixed at compile time, so that the sums unroll.
void reduce_rows(const AVFrame& picture, int factor, int channels, std::uint8_t* out, std::size_t stride) {
  switch (channels) {
    case 1: return reduce_rows_of<1>(picture, factor, out, stride);
    case 2: return reduce_rows_of<2>(picture, factor, out, stride);
    case 3: return reduce_rows_of<3>(picture, factor, out, stride);
    default: return reduce_rows_of<4>(picture, factor, out, stride);
  }
}

}  // namespace

FramePtr box_reduce(const AVFrame& picture, int factor) {
  const int channels = packed_channels(picture);
  if (factor < 2 || channels == 0) return nullptr;
  FramePtr reduced(av_frame_alloc());
  if (reduced == nullptr) return nullptr;
  reduced->format = picture.format;
  reduced->width = (picture.width + factor - 1) / factor;
  reduced->height = (picture.height + factor - 1) / factor;
  if (!map_picture_buffer(*reduced) || av_frame_copy_props(reduced.get(), &picture) < 0) return nullptr;
  reduce_rows(picture, factor, channels, reduced->data[0], static_cast<std::size_t>(reduced->linesize[0]));
  return reduced;
}

bool box_reduce_in_place(AVFrame& picture, int factor) {
  const int channels = packed_channels(picture);
  AVBufferRef* buffer = picture.buf[0];
  // Only memory that map_picture_buffer mapped (its opaque is its size)
  // and that nothing else refers to.
  if (factor < 2 || channels == 0 || buffer == nullptr || picture.buf[1] != nullptr ||
      av_buffer_is_writable(buffer) == 0 || buffer->data != picture.data[0] ||
      av_buffer_get_opaque(buffer) != reinterpret_cast<void*>(buffer->size)) {
    return false;
  }
  const int width = (picture.width + factor - 1) / factor, height = (picture.height + factor - 1) / factor;
  const std::size_t stride = aligned_row(static_cast<std::size_t>(width) * channels);
  if (stride > static_cast<std::size_t>(picture.linesize[0])) return false;
  reduce_rows(picture, factor, channels, picture.data[0], stride);
  picture.width = width;
  picture.height = height;
  picture.linesize[0] = static_cast<int>(stride);
  // The pages past the smaller picture (and its margin) go back to the
  // system; the mapping itself goes whole, with the buffer.
  const auto page = static_cast<std::size_t>(::getpagesize());
  const std::size_t kept = (stride * static_cast<std::size_t>(height) + kRowAlign + page - 1) / page * page;
  if (kept < buffer->size) ::madvise(buffer->data + kept, buffer->size - kept, MADV_DONTNEED);
  return true;
}

}  // namespace vxapi
