// Where the renderer's pictures come from: a media file opened through
// FFmpeg (MediaFile), or an animated WebP, which FFmpeg cannot decode
// (WebpAnimation). One source is open at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "vxapi/vxapi.h"

struct AVFrame;
struct AVStream;

namespace vxapi {

// The point in time after which FFmpeg's blocking calls give up. Its address
// is handed to FFmpeg as the interrupt callback's argument, so it must not
// move while a file is open.
struct Deadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds budget{30000};

  void start() { at = std::chrono::steady_clock::now() + budget; }
  bool passed() const { return std::chrono::steady_clock::now() >= at; }
};

// The largest picture the engine decodes, in pixels: the largest photos of
// real cameras and phones pass (200-megapixel phone sensors, 16,320 x
// 12,240; 150-megapixel medium format, 14,204 x 10,652). A stream or image
// that declares or decodes a larger one is described but never decoded: its
// snapshot fails before any memory is taken for it.
inline constexpr std::int64_t kMaxPicturePixels = 210'000'000;

// The most pixels one snapshot decodes on its way from a key frame to the
// wanted time: about 8,000 frames of 1080p or 2,000 of 2160p. Beyond it the
// snapshot fails instead of decoding on (a huge picture with thousands of
// frames and no key frame among them, say).
inline constexpr std::int64_t kMaxDecodedPixels = std::int64_t{1} << 34;

struct FrameDeleter {
  void operator()(AVFrame* frame) const noexcept;
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Whether the whole stored picture decoded at width x height, scaled alike
// in both directions, still has enough pixels for the snapshot to come.
using SizeCheck = std::function<bool(int width, int height)>;

class PictureSource {
 public:
  virtual ~PictureSource() = default;

  // The answer to an open: metadata of the file.
  virtual void describe(vxMediaData& data) const = 0;
  virtual bool has_picture() const noexcept = 0;
  // Whether the picture carries transparency.
  virtual bool has_alpha() const noexcept = 0;
  // Whether the stored picture is shown mirrored left to right before any turn.
  virtual bool mirrored() const noexcept = 0;
  // The width of one stored pixel divided by its height: 1 for square pixels.
  virtual std::pair<int, int> pixel_aspect() const noexcept = 0;
  // Whether the picture is a still image rather than video or animation.
  virtual bool is_still() const noexcept = 0;

  // The frames shown right before and after the one that frame_at answers,
  // for deinterlacing it; either may be missing (at the start or the end).
  struct Neighbours {
    FramePtr before;
    FramePtr after;
  };

  // The frame shown at `seconds` from the start: the first frame for a
  // negative time, the last one past the end. With `neighbours`, a frame
  // woven from two fields comes with the frames around it; progressive
  // frames never do.
  virtual std::expected<FramePtr, vxResult> frame_at(double seconds, Neighbours* neighbours = nullptr) = 0;

  // What the next frame_at needs of the picture: a source that can decode
  // a picture at a smaller scale decodes it at the smallest that passes
  // `enough`. Without a check, pictures come at their own size.
  virtual void set_size_check(SizeCheck enough) { static_cast<void>(enough); }

  // The size of the stored picture when the last frame_at decoded it at a
  // smaller scale; nothing when it came at its own size.
  virtual std::optional<std::pair<int, int>> scaled_from() const noexcept { return std::nullopt; }

  // Lets the decoder go; the next frame_at opens a new one. Frames already
  // handed out stay valid.
  virtual void close_decoder() noexcept = 0;

  // Whether interlaced pictures show their top field first, where the
  // stream's headers say so.
  virtual std::optional<bool> top_field_first() const noexcept { return std::nullopt; }

  // The stream the pictures come from (its side data describes HDR light);
  // null when there is none.
  virtual const AVStream* picture_stream() const noexcept { return nullptr; }
};

}  // namespace vxapi
