// Animated WebP, which FFmpeg's WebP decoder cannot read: libwebp's
// demuxer and animation decoder make each frame's whole canvas. The file is
// described like an animated GIF (video, its frames' average rate, their
// total duration); a frame is the one on show at the time asked for.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vxapi/source/picture_source.h"

struct WebPAnimDecoder;

namespace vxapi {

// Whether `head`, the first bytes of a file, starts an animated WebP.
bool is_animated_webp(std::span<const std::uint8_t> head) noexcept;

class WebpAnimation final : public PictureSource {
 public:
  // Reads the whole file; fails with a vxResult.
  static std::expected<std::unique_ptr<WebpAnimation>, vxResult> open(const MediaInput& input, Deadline* deadline);
  ~WebpAnimation() override;
  WebpAnimation(const WebpAnimation&) = delete;
  WebpAnimation& operator=(const WebpAnimation&) = delete;

  void describe(vxMediaData& data) const override;
  bool has_picture() const noexcept override { return true; }
  bool has_alpha() const noexcept override { return has_alpha_; }
  bool mirrored() const noexcept override { return false; }
  std::pair<int, int> pixel_aspect() const noexcept override { return {1, 1}; }
  bool is_still() const noexcept override { return false; }
  // The canvas as BGRA (alpha not premultiplied), with the file's ICC
  // profile, if any, as the frame's.
  std::expected<FramePtr, vxResult> frame_at(double seconds, Neighbours* neighbours = nullptr) override;
  void close_decoder() noexcept override;

 private:
  WebpAnimation() = default;

  std::vector<std::uint8_t> bytes_;  // the file, which the decoder reads in place
  WebPAnimDecoder* decoder_ = nullptr;
  Deadline* deadline_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  bool has_alpha_ = false;
  std::vector<int> ends_ms_;  // when each frame's showing ends
  std::vector<std::uint8_t> icc_profile_;
};

}  // namespace vxapi
