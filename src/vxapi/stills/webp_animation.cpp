/*
 * Animated WebP through libwebp: open reads the whole file into bytes_ and demuxes it once to
 * collect the canvas size, the alpha flag, each frame's cumulative end time and the ICC profile.
 * frame_at maps a time to a frame index, then creates or rewinds the animation decoder. Because
 * each canvas builds on the ones before it, it decodes from the first frame up to that index, then
 * copies the BGRA canvas into an AVFrame. The decoder lives across calls until close_decoder or
 * destruction.
 */
#include "vxapi/stills/webp_animation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <webp/demux.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "vxapi/source/input.h"

namespace vxapi {

namespace {

struct DemuxDeleter {
  void operator()(WebPDemuxer* demux) const noexcept { WebPDemuxDelete(demux); }
};

}  // namespace

bool is_animated_webp(std::span<const std::uint8_t> head) noexcept {
  // RIFF, size, WEBP, then the extended header VP8X whose flags byte has
  // the animation bit.
  constexpr std::uint8_t kAnimationFlag = 0x02;
  // Bytes 0–3 are RIFF, 4–7 the size, 8–15 WEBPVP8X, 16–19 the chunk size, and 20 the flags, so 21
  // bytes are needed.
  return head.size() >= 21 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
         std::memcmp(head.data() + 8, "WEBPVP8X", 8) == 0 && (head[20] & kAnimationFlag) != 0;
}

std::expected<std::unique_ptr<WebpAnimation>, vxResult> WebpAnimation::open(const MediaInput& input,
                                                                           Deadline* deadline) {
  std::unique_ptr<WebpAnimation> animation(new WebpAnimation());
  animation->deadline_ = deadline;
  animation->bytes_ = read_input(input);
  if (animation->bytes_.empty()) return std::unexpected(vxErrorOpen);
  const WebPData data{animation->bytes_.data(), animation->bytes_.size()};
  // The demuxer lives only inside open, reading bytes_ in place.
  std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&data));
  if (demux == nullptr) return std::unexpected(vxErrorOpen);
  animation->width_ = static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
  animation->height_ = static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
  animation->has_alpha_ = (WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & ALPHA_FLAG) != 0;
  const auto frames = static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT));
  if (animation->width_ <= 0 || animation->height_ <= 0 || frames <= 0) return std::unexpected(vxErrorOpen);
  int end = 0;
  WebPIterator iterator;
  // Demuxer frames are numbered from 1, and a negative duration counts as 0; durations 100, 50,
  // 100 give ends 100, 150, 250.
  for (int i = 1; i <= frames; ++i) {
    if (!WebPDemuxGetFrame(demux.get(), i, &iterator)) return std::unexpected(vxErrorOpen);
    end += std::max(iterator.duration, 0);
    animation->ends_ms_.push_back(end);
  }
  WebPDemuxReleaseIterator(&iterator);
  WebPChunkIterator chunk;
  // Only the first ICCP chunk is taken.
  if (WebPDemuxGetChunk(demux.get(), "ICCP", 1, &chunk)) {
    animation->icc_profile_.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  return animation;
}

WebpAnimation::~WebpAnimation() { close_decoder(); }

void WebpAnimation::close_decoder() noexcept {
  WebPAnimDecoderDelete(decoder_);
  decoder_ = nullptr;
}

void WebpAnimation::describe(vxMediaData& data) const {
  data.codec = "webp";
  data.width = width_;
  data.height = height_;
  data.content_type = vxContentVideo;
  data.has_alpha_channel = has_alpha_;
  data.supports_hw_decode = false;
  // With ends 100, 150, 250: duration 0.25 s and fps 3 × 1000 / 250 = 12. If all durations are
  // zero, both are 0.
  const int total = ends_ms_.empty() ? 0 : ends_ms_.back();
  data.duration = static_cast<float>(total / 1000.0);
  data.fps = total > 0 ? static_cast<float>(ends_ms_.size() * 1000.0 / total) : 0.0F;
}

std::expected<FramePtr, vxResult> WebpAnimation::frame_at(double seconds, Neighbours* /*neighbours: none*/) {
  if (static_cast<std::int64_t>(width_) * height_ > kMaxPicturePixels) return std::unexpected(vxErrorSize);
  // The frame on show at that time: the first whose showing ends after it.
  std::size_t wanted = 0;
  // With ends 100, 150, 250: 0.12 s gives frame 1, exactly 0.15 s gives frame 2, and anything past
  // 0.25 s stops at the last frame. Zero, negative or NaN times give frame 0.
  if (std::isfinite(seconds) && seconds > 0) {
    const double ms = seconds * 1000.0;
    while (wanted + 1 < ends_ms_.size() && ends_ms_[wanted] <= ms) ++wanted;
  } else if (seconds > 0) {
    wanted = ends_ms_.size() - 1;  // infinitely late: the last frame
  }
  // A reused decoder is reset to the first frame, so each call decodes from the start.
  if (decoder_ == nullptr) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return std::unexpected(vxErrorDecode);
    // BGRA matches the AV_PIX_FMT_BGRA frame filled below.
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    const WebPData data{bytes_.data(), bytes_.size()};
    decoder_ = WebPAnimDecoderNew(&data, &options);
    if (decoder_ == nullptr) return std::unexpected(vxErrorDecode);
  } else {
    WebPAnimDecoderReset(decoder_);
  }
  // Each canvas is built on the ones before it: the frames up to the wanted
  // one are all decoded, within the engine's budget.
  const std::int64_t pixels = static_cast<std::int64_t>(width_) * height_;
  // The cost is every canvas decoded: a 1000×1000 canvas at index 9 costs 10,000,000 pixels.
  if (pixels * static_cast<std::int64_t>(wanted + 1) > kMaxDecodedPixels) return std::unexpected(vxErrorDecode);
  std::uint8_t* canvas = nullptr;
  for (std::size_t i = 0; i <= wanted; ++i) {
    // The deadline is checked before each frame; an abort leaves the decoder partway, and the next
    // call resets it.
    if (deadline_ != nullptr && deadline_->passed()) return std::unexpected(vxErrorTimeout);
    int timestamp = 0;
    // The canvas is decoder-owned memory; after the loop it holds the wanted frame.
    if (!WebPAnimDecoderGetNext(decoder_, &canvas, &timestamp)) return std::unexpected(vxErrorDecode);
  }
  FramePtr frame(av_frame_alloc());
  if (frame == nullptr) return std::unexpected(vxErrorDecode);
  frame->format = AV_PIX_FMT_BGRA;
  frame->width = width_;
  frame->height = height_;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return std::unexpected(vxErrorDecode);
  // Canvas rows are packed at width × 4 bytes, while frame rows may be padded, so rows are copied
  // one by one.
  for (int y = 0; y < height_; ++y) {
    std::memcpy(frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0],
                canvas + static_cast<std::ptrdiff_t>(y) * width_ * 4, static_cast<std::size_t>(width_) * 4);
  }
  if (!icc_profile_.empty()) {
    AVFrameSideData* side = av_frame_new_side_data(frame.get(), AV_FRAME_DATA_ICC_PROFILE, icc_profile_.size());
    // Unlike the TIFF path, a failed allocation here still returns the frame, without the profile.
    if (side != nullptr) std::memcpy(side->data, icc_profile_.data(), icc_profile_.size());
  }
  return frame;
}

}  // namespace vxapi
