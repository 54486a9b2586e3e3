// Pictures of a decoder whose buffers are not cleared before use: FFmpeg's
// own pool zeroes each new one, tens of megabytes a 2160p picture, though
// the decoder writes every pixel of it. The memory comes from the allocator,
// which keeps what the last request freed, so a request reuses it.
//
// The MediaFile that opens a decoder owns its pool, and lets it go after the
// decoder; buffers still held by frames outlive it and are freed as they
// come back.
#pragma once

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vxapi {

class PicturePool {
 public:
  PicturePool() = default;
  ~PicturePool() { reset(); }
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;

  // The decoders whose pictures come from a PicturePool: those that write
  // every pixel of each picture they decode, and whose pictures are large.
  static bool suits(AVCodecID codec) { return codec == AV_CODEC_ID_HEVC; }

  // Makes `decoder` take its pictures from this pool (before it is opened).
  void serve(AVCodecContext& decoder) {
    decoder.opaque = this;
    decoder.get_buffer2 = get_buffer;
  }

 private:
  static int get_buffer(AVCodecContext* decoder, AVFrame* frame, int flags);
  void reset() {
    for (AVBufferPool*& plane : planes_) av_buffer_pool_uninit(&plane);  // freed once its last buffer is back
  }

  std::mutex lock_;
  int format_ = AV_PIX_FMT_NONE, width_ = 0, height_ = 0;
  int linesizes_[4] = {};
  AVBufferPool* planes_[4] = {};
};

}  // namespace vxapi
