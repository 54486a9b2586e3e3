/*
 * Opens a HEIF photo with libheif and hands its primary image out as an FFmpeg frame. open reads
 * the whole input into bytes_, lets a libheif context parse those bytes in place, and keeps the
 * primary image handle with its size and alpha flag. describe reports these under FFmpeg's HEVC
 * codec name, and frame_at decodes the handle to interleaved 8-bit RGB or RGBA each time it is
 * called. start_heif must run before the context is made, and bytes_ must stay unchanged for as
 * long as the context lives.
 */
#include "vxapi/stills/heif_picture.h"

#include <libheif/heif.h>

#include <cstring>
#include <mutex>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include "vxapi/cores.h"
#include "vxapi/source/input.h"

namespace vxapi {

namespace {

// Frees libheif's decoding options however frame_at returns.
struct DecodingOptionsDeleter {
  void operator()(heif_decoding_options* options) const noexcept { heif_decoding_options_free(options); }
};

// FFmpeg's free callback for the frame's buffer: the opaque is the heif_image whose pixels the
// buffer borrowed, so releasing the image frees them.
void release_image(void* image, std::uint8_t* /*data*/) { heif_image_release(static_cast<heif_image*>(image)); }

}  // namespace

bool is_heif_photo(std::span<const std::uint8_t> head) noexcept {
  // Fewer than 12 bytes are refused before libheif sees them, and libheif takes the length as an
  // int, so a longer span is refused rather than truncated.
  if (head.size() < 12 || head.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto length = static_cast<int>(head.size());
  if (heif_check_filetype(head.data(), length) != heif_filetype_yes_supported) return false;
  // AVIF passes heif_check_filetype too but reports image/avif, so only HEIC and HEIF are kept.
  const std::string_view mime = heif_get_file_mime_type(head.data(), length);
  return mime == "image/heic" || mime == "image/heif";
}

void start_heif() noexcept {
  static std::once_flag once;
  // Concurrent first callers wait for the single heif_init; later calls return at once.
  std::call_once(once, [] { heif_init(nullptr); });
}

// Any early return destroys the half-built picture, and its destructor releases whatever context
// or handle was already set.
std::expected<std::unique_ptr<HeifPicture>, vxResult> HeifPicture::open(const MediaInput& input) {
  start_heif();
  std::unique_ptr<HeifPicture> picture(new HeifPicture());
  picture->bytes_ = read_input(input);
  if (picture->bytes_.empty()) return std::unexpected(vxErrorOpen);
  picture->context_ = heif_context_alloc();
  if (picture->context_ == nullptr) return std::unexpected(vxErrorOpen);
  heif_context_set_max_decoding_threads(picture->context_, decoding_threads());
  // The context refers to bytes_ without copying, and the destructor frees the context before the
  // members, bytes_ among them, are destroyed.
  if (heif_context_read_from_memory_without_copy(picture->context_, picture->bytes_.data(), picture->bytes_.size(),
                                                 nullptr)
          .code != heif_error_Ok) {
    return std::unexpected(vxErrorOpen);
  }
  heif_image_handle* primary = nullptr;
  if (heif_context_get_primary_image_handle(picture->context_, &primary).code != heif_error_Ok ||
      primary == nullptr) {
    return std::unexpected(vxErrorNoStream);
  }
  // Stored before the size check below, so a failure there still releases the handle.
  picture->primary_ = primary;
  picture->width_ = heif_image_handle_get_width(primary);
  picture->height_ = heif_image_handle_get_height(primary);
  picture->has_alpha_ = heif_image_handle_has_alpha_channel(primary) != 0;
  if (picture->width_ <= 0 || picture->height_ <= 0) return std::unexpected(vxErrorNoStream);
  return picture;
}

HeifPicture::~HeifPicture() {
  if (primary_ != nullptr) heif_image_handle_release(primary_);
  if (context_ != nullptr) heif_context_free(context_);
}

void HeifPicture::describe(vxMediaData& data) const {
  data.content_type = vxContentImage;
  data.codec = avcodec_get_name(AV_CODEC_ID_HEVC);
  data.width = width_;
  data.height = height_;
  data.has_alpha_channel = has_alpha_;
  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  // Hardware decoding is reported when FFmpeg's HEVC decoder lists at least one hardware
  // configuration.
  data.supports_hw_decode = decoder != nullptr && avcodec_get_hw_config(decoder, 0) != nullptr;
}

std::expected<FramePtr, vxResult> HeifPicture::frame_at(double /*seconds: a still*/, Neighbours* /*never any*/) {
  // The product is taken in 64 bits: 50000 × 50000 is 2.5e9, past an int.
  if (static_cast<std::int64_t>(width_) * height_ > kMaxPicturePixels) return std::unexpected(vxErrorSize);
  std::unique_ptr<heif_decoding_options, DecodingOptionsDeleter> options(heif_decoding_options_alloc());
  if (options == nullptr) return std::unexpected(vxErrorDecode);
  // Deeper images are brought down to 8 bits, so the interleaved plane holds one byte per value.
  options->convert_hdr_to_8bit = 1;
  heif_image* image = nullptr;
  if (heif_decode_image(primary_, &image, heif_colorspace_RGB,
                        has_alpha_ ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get())
              .code != heif_error_Ok ||
      image == nullptr) {
    return std::unexpected(vxErrorDecode);
  }
  int stride = 0;
  const std::uint8_t* pixels = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  // The size is taken from the decoded image, not from width_ and height_.
  const int width = heif_image_get_width(image, heif_channel_interleaved);
  const int height = heif_image_get_height(image, heif_channel_interleaved);
  // The frame shares the decoded image's pixels, and lets it go with them.
  AVBufferRef* buffer =
      pixels != nullptr && width > 0 && height > 0 && stride > 0
          ? av_buffer_create(const_cast<std::uint8_t*>(pixels), static_cast<std::size_t>(stride) * height,
                             release_image, image, AV_BUFFER_FLAG_READONLY)
          : nullptr;
  // The buffer was not made, so the image is still owned here.
  if (buffer == nullptr) {
    heif_image_release(image);
    return std::unexpected(vxErrorDecode);
  }
  FramePtr frame(av_frame_alloc());
  if (frame == nullptr) {
    // Unreferencing the buffer releases the image through release_image.
    av_buffer_unref(&buffer);
    return std::unexpected(vxErrorDecode);
  }
  frame->buf[0] = buffer;
  frame->format = has_alpha_ ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
  frame->width = width;
  frame->height = height;
  frame->data[0] = const_cast<std::uint8_t*>(pixels);
  frame->linesize[0] = stride;
  frame->key_frame = 1;
  // A profile that cannot be copied leaves the frame without one rather than failing the decode.
  if (const std::size_t size = heif_image_handle_get_raw_color_profile_size(primary_); size > 0) {
    AVFrameSideData* side = av_frame_new_side_data(frame.get(), AV_FRAME_DATA_ICC_PROFILE, size);
    if (side == nullptr || heif_image_handle_get_raw_color_profile(primary_, side->data).code != heif_error_Ok) {
      av_frame_remove_side_data(frame.get(), AV_FRAME_DATA_ICC_PROFILE);
    }
  }
  return frame;
}

}  // namespace vxapi
