// The generator's bridge to the media engine: one engine renderer, opened
// and closed per media file, plus the structures that cross between the
// request loop and the engine.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "plaxen/renderer_bridge/effect.h"
#include "vxapi/vxapi.h"

namespace plaxen::renderer_bridge {

// What the engine reports of an opened media file.
struct MediaProperties {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float fps = 0.0F;
  float duration = 0.0F;
  std::uint32_t num_audio_channels = 0;
  std::string codec;
  std::string artist;
  std::string title;
  std::int32_t rotation = 0;
  std::int32_t content_type = 0;
  bool supports_hw_decode = false;
  bool has_alpha_channel = false;
  // The shape of one stored pixel (width : height), for fitting the
  // snapshot; not part of the answer, whose size stays the stored one.
  std::uint32_t pixel_aspect_width = 1;
  std::uint32_t pixel_aspect_height = 1;

  friend bool operator==(const MediaProperties&, const MediaProperties&) = default;
};

// Bits of SnapshotParams::flip.
inline constexpr std::uint8_t kFlipHorizontal = 1;
inline constexpr std::uint8_t kFlipVertical = 2;

// Values of SnapshotParams::alpha.
inline constexpr std::uint8_t kAlphaStraight = 0;
inline constexpr std::uint8_t kAlphaPremultiplied = 1;
inline constexpr std::uint8_t kAlphaUnknown = 2;

struct SnapshotParams {
  double time = 0.0;  // seconds; negative: the first frame
  std::uint32_t width = 0;  // the box the frame is fitted into
  std::uint32_t height = 0;
  float insets_left = 0.0F;
  float insets_top = 0.0F;
  float insets_right = 0.0F;
  float insets_bottom = 0.0F;
  std::uint8_t flip = 0;
  std::int32_t rotation = 0;  // degrees, clockwise
  std::uint8_t alpha = kAlphaStraight;
  bool png = false;
  bool use_default_native_rotation = false;  // use native_rotation instead of rotation
  std::int32_t native_rotation = 0;
  std::uint32_t media_width = 0;
  std::uint32_t media_height = 0;
  // The shape of one stored pixel, from MediaProperties: the snapshot is
  // fitted by the displayed shape.
  std::uint32_t pixel_aspect_width = 1;
  std::uint32_t pixel_aspect_height = 1;
};

// An allocator whose elements made without a value are left as they are:
// storage that is written whole right after it is made is not cleared first.
template <class T>
struct UnclearedAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UnclearedAllocator<U>;
  };
  UnclearedAllocator() = default;
  template <class U>
  explicit UnclearedAllocator(const UnclearedAllocator<U>& /*other*/) noexcept {}
  template <class U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// Pixel bytes: a resize leaves the new bytes for the engine to write (all of
// them: a snapshot is rendered whole). Clearing 8 MB before a 1080p render
// took a tenth of a warm generator's time per snapshot.
using PixelBytes = std::vector<std::uint8_t, UnclearedAllocator<std::uint8_t>>;

// A rendered frame: rows top to bottom, four bytes a pixel (blue, green, red, alpha).
struct Snapshot {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBytes data;
};

struct FrameSize {
  std::int64_t width = 0;
  std::int64_t height = 0;

  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

inline constexpr std::string_view kScaledTooLarge =
    "Scaled dimensions should be less than or equal to the product of the requested dimensions";
inline constexpr std::string_view kSizeOutOfRange = "Requested dimensions are out of range";

// The frame size for `params`: the media's (turned) size less the insets,
// stretched by the shape of its pixels, fitted into the requested box
// keeping its aspect, each side at least one pixel (when the box has
// both), the width made even.
// Fails with kScaledTooLarge when evening the width overshoots the box, and
// with kSizeOutOfRange for a box of 2^31 or more in either direction.
std::expected<FrameSize, std::string> fit_snapshot_size(const SnapshotParams& params);

// The engine's effect records for a list of effects.
std::vector<vxEffect> engine_effects(const std::vector<Effect>& effects);

class ThumbnailRenderer {
 public:
  // Takes ownership of an engine renderer (never null).
  explicit ThumbnailRenderer(std::unique_ptr<vxThumbnailRenderer> engine);
  virtual ~ThumbnailRenderer();

  ThumbnailRenderer(const ThumbnailRenderer&) = delete;
  ThumbnailRenderer& operator=(const ThumbnailRenderer&) = delete;

  // Opens the media file `path`, or, with a `descriptor` (>= 0), reads the
  // file open on it; `path` is then only its name (format hint and logs).
  std::expected<MediaProperties, std::string> MediaFileOpen(std::string_view path,
                                                            const std::vector<Effect>& effects,
                                                            bool audio_only, int descriptor = -1);
  std::expected<Snapshot, std::string> MediaFileSnapshot(const SnapshotParams& params) const;
  void MediaFileClose();

 private:
  std::unique_ptr<vxThumbnailRenderer> renderer;
};

// A renderer on a new engine renderer that uses `resource_path`; fails when
// the engine cannot be set up.
std::expected<std::unique_ptr<ThumbnailRenderer>, std::string> new_thumbnail_renderer(
    const std::string& resource_path);

}  // namespace plaxen::renderer_bridge
