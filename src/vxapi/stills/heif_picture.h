// HEIF photos (HEIC, as phones take them), which FFmpeg cannot open: libheif
// reads the file's primary image, shown as the file says (its rotation,
// mirroring and crop applied), with its alpha and its colour profile. The
// file is described like any other still picture.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vxapi/source/picture_source.h"

struct heif_context;
struct heif_image_handle;

namespace vxapi {

// Whether `head`, the first bytes of a file, starts a HEIF still picture
// that is not AVIF (which FFmpeg reads).
bool is_heif_photo(std::span<const std::uint8_t> head) noexcept;

// Readies libheif for use; its decoders are in place before the first file.
void start_heif() noexcept;

class HeifPicture final : public PictureSource {
 public:
  // Reads the whole file and its primary image's description; fails with a
  // vxResult.
  static std::expected<std::unique_ptr<HeifPicture>, vxResult> open(const MediaInput& input);
  ~HeifPicture() override;
  HeifPicture(const HeifPicture&) = delete;
  HeifPicture& operator=(const HeifPicture&) = delete;

  void describe(vxMediaData& data) const override;
  bool has_picture() const noexcept override { return true; }
  bool has_alpha() const noexcept override { return has_alpha_; }
  bool mirrored() const noexcept override { return false; }
  std::pair<int, int> pixel_aspect() const noexcept override { return {1, 1}; }
  bool is_still() const noexcept override { return true; }
  // The primary image as shown, as RGB (RGBA with alpha), 8 bits a value,
  // with its ICC profile, if any, as the frame's.
  std::expected<FramePtr, vxResult> frame_at(double seconds, Neighbours* neighbours = nullptr) override;
  void close_decoder() noexcept override {}

 private:
  HeifPicture() = default;

  std::vector<std::uint8_t> bytes_;  // read by the context, which does not copy them
  heif_context* context_ = nullptr;
  const heif_image_handle* primary_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  bool has_alpha_ = false;
};

}  // namespace vxapi
