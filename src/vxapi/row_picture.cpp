#include "vxapi/row_picture.h"

#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace vxengine {

FramePtr box_reduce(const AVFrame& picture, int factor) {
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture.format));
  if (factor < 2 || format == nullptr || (format->flags & (AV_PIX_FMT_FLAG_PLANAR | AV_PIX_FMT_FLAG_PAL)) != 0 ||
      format->comp[0].depth != 8 || format->comp[0].step != format->nb_components) {
    return nullptr;
  }
  const int channels = format->nb_components;
  FramePtr reduced(av_frame_alloc());
  if (reduced == nullptr) return nullptr;
  reduced->format = picture.format;
  reduced->width = (picture.width + factor - 1) / factor;
  reduced->height = (picture.height + factor - 1) / factor;
  if (av_frame_get_buffer(reduced.get(), 0) < 0 || av_frame_copy_props(reduced.get(), &picture) < 0) return nullptr;
  const std::size_t values = static_cast<std::size_t>(reduced->width) * channels;
  std::vector<std::uint32_t> sums(values);
  for (int y = 0; y < reduced->height; ++y) {
    std::fill(sums.begin(), sums.end(), 0U);
    const int first = y * factor, rows = std::min(factor, picture.height - first);
    for (int row = first; row < first + rows; ++row) {
      const std::uint8_t* in = picture.data[0] + static_cast<std::ptrdiff_t>(row) * picture.linesize[0];
      for (int x = 0; x < picture.width; ++x) {
        std::uint32_t* sum = &sums[static_cast<std::size_t>(x / factor) * channels];
        for (int c = 0; c < channels; ++c) sum[c] += in[x * channels + c];
      }
    }
    std::uint8_t* out = reduced->data[0] + static_cast<std::ptrdiff_t>(y) * reduced->linesize[0];
    for (int x = 0; x < reduced->width; ++x) {
      // The last column and row of blocks may be cut short by the edge.
      const std::uint32_t count =
          static_cast<std::uint32_t>(std::min(factor, picture.width - x * factor) * rows);
      for (int c = 0; c < channels; ++c) {
        out[x * channels + c] = static_cast<std::uint8_t>((sums[static_cast<std::size_t>(x) * channels + c] + count / 2) / count);
      }
    }
  }
  return reduced;
}

}  // namespace vxengine
