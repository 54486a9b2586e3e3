/*
 * Hands a decoder its pictures from one AVBufferPool per plane, with buffers that are not zeroed.
 * After serve() sets the decoder's opaque and get_buffer2, each request rebuilds the plane pools
 * and row lengths whenever the frame's format or size differs from the last one, then gives out
 * one buffer per plane, all under the pool's mutex.
 */
#include "vxapi/media/picture_pool.h"

#include <cerrno>
#include <cstddef>

extern "C" {
#include <libavutil/imgutils.h>
}

namespace vxapi {

namespace {

AVBufferRef* allocate_uncleared(std::size_t size) { return av_buffer_alloc(size); }

// Enough past the end of each plane for the vector code that reads beyond
// it, as FFmpeg's own pool leaves.
constexpr std::size_t kPlanePadding = 16 + 64 - 1;

}  // namespace

int PicturePool::get_buffer(AVCodecContext* decoder, AVFrame* frame, int flags) {
  auto* pool = static_cast<PicturePool*>(decoder->opaque);
  // Falls back to FFmpeg's allocator when no pool is attached or the frame has no known shape yet.
  if (pool == nullptr || frame->format < 0 || frame->width <= 0 || frame->height <= 0) {
    return avcodec_default_get_buffer2(decoder, frame, flags);
  }
  const std::lock_guard<std::mutex> held(pool->lock_);
  if (pool->format_ != frame->format || pool->width_ != frame->width || pool->height_ != frame->height) {
    pool->reset();
    int width = frame->width, height = frame->height;
    int alignment[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(decoder, &width, &height, alignment);
    const auto format = static_cast<AVPixelFormat>(frame->format);
    // Rows as long as FFmpeg makes them: widened until every plane's row
    // meets the decoder's alignment.
    for (;;) {
      if (av_image_fill_linesizes(pool->linesizes_, format, width) < 0) return AVERROR(EINVAL);
      bool aligned = true;
      for (int i = 0; i < 4; ++i) aligned = aligned && (alignment[i] == 0 || pool->linesizes_[i] % alignment[i] == 0);
      if (aligned) break;
      // Adds the lowest set bit, which doubles the power of two the width is a multiple of: 100
      // becomes 104, then 112, then 128, until every plane's row length divides by its alignment.
      width += width & ~(width - 1);
    }
    std::ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; ++i) linesizes[i] = pool->linesizes_[i];
    std::size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, format, height, linesizes) < 0) return AVERROR(EINVAL);
    // Stops at the first empty plane, so a three-plane format leaves planes_[3] null, and that
    // null ends the loop that hands buffers out.
    for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
      pool->planes_[i] = av_buffer_pool_init(sizes[i] + kPlanePadding, allocate_uncleared);
      if (pool->planes_[i] == nullptr) return AVERROR(ENOMEM);
    }
    pool->format_ = frame->format;
    pool->width_ = frame->width;
    pool->height_ = frame->height;
  }
  for (int i = 0; i < 4 && pool->planes_[i] != nullptr; ++i) {
    frame->buf[i] = av_buffer_pool_get(pool->planes_[i]);
    if (frame->buf[i] == nullptr) return AVERROR(ENOMEM);
    frame->data[i] = frame->buf[i]->data;
    frame->linesize[i] = pool->linesizes_[i];
  }
  return 0;
}

}  // namespace vxapi
