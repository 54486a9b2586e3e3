// vxThumbnailRenderer: opens media files and renders single frames of them.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "vxapi/colour/colour.h"
#include "vxapi/colour/icc.h"
#include "vxapi/colour/tone_map.h"
#include "vxapi/cores.h"
#include "vxapi/filters.h"
#include "vxapi/media/media_file.h"
#include "vxapi/pixels.h"
#include "vxapi/stills/heif_picture.h"
#include "vxapi/stills/webp_animation.h"
#include "vxapi/vxapi.h"

namespace {

struct ScalerDeleter {
  void operator()(SwsContext* context) const noexcept { sws_freeContext(context); }
};
using ScalerPtr = std::unique_ptr<SwsContext, ScalerDeleter>;

void quiet_ffmpeg() {
  // FFmpeg's own messages go to standard error (its default); only real
  // errors are worth a line there.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
  // libheif's decoders are readied here too, before any request.
  vxapi::start_heif();
}

bool has_alpha(const AVFrame* frame) {
  const AVPixFmtDescriptor* pixels = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  return pixels == nullptr || (pixels->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
}

// Rows of the scaler's output are padded to this many pixels, and start on
// this many times four bytes. The scaler's vector code writes whole groups
// of pixels, past the end of a row; with slice threads, a dense row's
// overrun landed on the first pixels of the row below, which another thread
// had already written (stray light marks at the left edge of every slice).
constexpr int kScaledRowPixels = 32;

// Slice threads pay off for large pictures only: setting up a threaded
// scaler costs tens of milliseconds, more than a thumbnail takes to scale
// on one thread. About one thread per quarter million pixels of output.
int scaler_threads(int width, int height) {
  const long long pixels = static_cast<long long>(width) * height;
  const long long wanted = std::clamp(pixels / (256LL * 1024), 1LL, 8LL);
  return static_cast<int>(std::min<long long>(wanted, vxapi::decoding_threads()));
}

// Whether a picture's chroma samples sit between the two pixels they cover,
// as JPEG places them, rather than on the left one, as video does; a frame
// that does not say takes the usual siting of its kind.
bool chroma_centred(const AVFrame& frame, bool still) {
  switch (frame.chroma_location) {
    case AVCHROMA_LOC_CENTER:
    case AVCHROMA_LOC_TOP:
    case AVCHROMA_LOC_BOTTOM:
      return true;
    case AVCHROMA_LOC_UNSPECIFIED:
      return still;
    default:
      return false;
  }
}

}  // namespace

struct vxThumbnailRenderer::Impl {
  int status = vxOK;
  int scale_flags = SWS_BILINEAR;
  vxapi::Deadline deadline;
  std::unique_ptr<vxapi::PictureSource> file;
  int stored_width = 0, stored_height = 0;  // of the open file's picture, as described

  // The scaler of the last snapshot, kept while the sizes and formats stay
  // the same: setting one up costs about as much as running it.
  struct ScalerKey {
    int src_width = 0, src_height = 0, src_format = -1, dst_width = 0, dst_height = 0, dst_format = -1;
    friend bool operator==(const ScalerKey&, const ScalerKey&) = default;
  };
  ScalerPtr scaler;
  ScalerKey scaler_key;

  SwsContext* scaler_for(const ScalerKey& key) {
    if (scaler != nullptr && key == scaler_key) return scaler.get();
    scaler.reset(sws_alloc_context());
    SwsContext* s = scaler.get();
    if (s == nullptr) return nullptr;
    av_opt_set_int(s, "srcw", key.src_width, 0);
    av_opt_set_int(s, "srch", key.src_height, 0);
    av_opt_set_int(s, "src_format", key.src_format, 0);
    av_opt_set_int(s, "dstw", key.dst_width, 0);
    av_opt_set_int(s, "dsth", key.dst_height, 0);
    av_opt_set_int(s, "dst_format", key.dst_format, 0);
    av_opt_set_int(s, "sws_flags", scale_flags | SWS_ACCURATE_RND, 0);
    av_opt_set_int(s, "threads", scaler_threads(key.dst_width, key.dst_height), 0);
    if (sws_init_context(s, nullptr, nullptr) < 0) {
      scaler.reset();
      return nullptr;
    }
    if (vxapi::is_yuv(static_cast<AVPixelFormat>(key.dst_format))) {
      // YUV to YUV: the codes are scaled as they are, whatever range they
      // use (a full-range source stays full range); the colours are made
      // from them afterwards.
      int* table = nullptr;
      int* inverse = nullptr;
      int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
      sws_getColorspaceDetails(s, &inverse, &src_range, &table, &dst_range, &brightness, &contrast, &saturation);
      sws_setColorspaceDetails(s, inverse, src_range, table, src_range, brightness, contrast, saturation);
    }
    scaler_key = key;
    return s;
  }

  // `frame` scaled to width x height in `format`, its rows padded. Made for
  // each snapshot: kept between snapshots, it would be memory held while the
  // next one decodes.
  std::expected<vxapi::FramePtr, int> scale(const AVFrame* frame, int width, int height, AVPixelFormat format) {
    SwsContext* s = scaler_for({frame->width, frame->height, frame->format, width, height, format});
    if (s == nullptr) return std::unexpected(vxErrorDecode);
    vxapi::FramePtr scaled(av_frame_alloc());
    if (scaled == nullptr) return std::unexpected(vxErrorDecode);
    scaled->format = format;
    scaled->width = (width + kScaledRowPixels - 1) / kScaledRowPixels * kScaledRowPixels;
    scaled->height = height;
    if (av_frame_get_buffer(scaled.get(), kScaledRowPixels * 4) < 0) return std::unexpected(vxErrorDecode);
    scaled->width = width;
    if (sws_scale_frame(s, scaled.get(), frame) < 0) return std::unexpected(vxErrorDecode);
    return scaled;
  }

  // `frame` as BGRA of width x height, written to rows `stride` bytes apart
  // at `out`. YUV is scaled as YUV and then turned into colours by the
  // picture's own matrix and range; everything else (RGB, grey, palettes)
  // is scaled straight into BGRA.
  std::expected<void, int> render(const AVFrame* frame, int width, int height, bool still, std::uint8_t* out,
                                  std::ptrdiff_t stride) {
    const auto format = static_cast<AVPixelFormat>(frame->format);
    if (vxapi::is_yuv(format)) {
      const vxapi::ColourTags tags = vxapi::picture_colour(*frame, still);
      if (vxapi::needs_light_conversion(tags)) {
        // Wide gamut or HDR: the light itself is converted, and HDR
        // tone-mapped, at the snapshot's size.
        // Without the filters, the matrix alone is better than nothing.
        if (auto linear = vxapi::to_linear_bt709(*frame, tags, width, height)) {
          std::optional<vxapi::ToneCurve> curve;
          if (vxapi::is_hdr(tags.transfer)) {
            curve.emplace(vxapi::source_peak_nits(tags.transfer, *frame, file->picture_stream()));
          }
          vxapi::encode_sdr(**linear, curve ? &*curve : nullptr, out, stride);
          return {};
        }
      }
      if (frame->width == width && frame->height == height && vxapi::converts_directly(format)) {
        // At its own size a picture needs no scaling: its colours are made
        // from the decoded planes, without a 4:4:4 picture in between.
        const auto direct = vxapi::YuvToBgra::make(tags.matrix, tags.full_range,
                                                      av_pix_fmt_desc_get(format)->comp[0].depth);
        if (direct && direct->convert_direct(*frame, chroma_centred(*frame, still), out, stride)) return {};
      }
      const AVPixelFormat planar = vxapi::yuv444_for(format);
      const auto converter =
          vxapi::YuvToBgra::make(tags.matrix, tags.full_range, av_pix_fmt_desc_get(planar)->comp[0].depth);
      if (converter) {
        // A format the scaler cannot make 4:4:4 of goes the plain way below.
        if (auto scaled = scale(frame, width, height, planar)) {
          converter->convert(**scaled, out, stride);
          return {};
        }
      }
    }
    auto scaled = scale(frame, width, height, AV_PIX_FMT_BGRA);
    if (!scaled) return std::unexpected(scaled.error());
    for (int row = 0; row < height; ++row) {
      std::memcpy(out + row * stride, (*scaled)->data[0] + static_cast<std::ptrdiff_t>(row) * (*scaled)->linesize[0],
                  static_cast<std::size_t>(width) * 4);
    }
    return {};
  }
};

vxThumbnailRenderer::vxThumbnailRenderer(const vxRenderCreateOptions& options) : impl_(std::make_unique<Impl>()) {
  quiet_ffmpeg();
  if (options.operation_timeout_ms != 0) {
    impl_->deadline.budget = std::chrono::milliseconds(std::min<std::uint64_t>(options.operation_timeout_ms, 86400000));
  }
  impl_->scale_flags = options.high_quality_scaling ? SWS_BICUBIC : SWS_BILINEAR;
  // The resource folder holds no data the FFmpeg back end needs, but it must
  // exist: a missing one means a broken installation.
  std::error_code error;
  if (options.resource_path == nullptr || !std::filesystem::is_directory(options.resource_path, error)) {
    impl_->status = vxErrorNotReady;
    vxMessage(vxMessageError, "Resource folder not found: %s",
              options.resource_path != nullptr ? options.resource_path : "(none)");
  }
}

vxThumbnailRenderer::~vxThumbnailRenderer() = default;

int vxThumbnailRenderer::Status() const noexcept { return impl_->status; }

int vxThumbnailRenderer::MediaFileOpen(const std::string& path, vxMediaData* data,
                                       const std::vector<vxEffect>& effects, int audio_only) {
  return MediaFileOpen(vxapi::MediaInput::from_path(path), data, effects, audio_only);
}

int vxThumbnailRenderer::MediaFileOpen(const vxapi::MediaInput& input, vxMediaData* data,
                                       const std::vector<vxEffect>& /*effects: not applied*/, int /*audio_only*/) {
  if (impl_->status != vxOK) return impl_->status;
  if (data == nullptr) return vxErrorArgument;
  impl_->file.reset();
  impl_->deadline.start();
  const std::vector<std::uint8_t> head = input.head(64);
  if (vxapi::is_animated_webp(head)) {
    auto opened = vxapi::WebpAnimation::open(input, &impl_->deadline);
    if (!opened) return opened.error();
    impl_->file = std::move(*opened);
  } else if (vxapi::is_heif_photo(head)) {
    auto opened = vxapi::HeifPicture::open(input);
    if (!opened) return opened.error();
    impl_->file = std::move(*opened);
  } else {
    auto opened = vxapi::MediaFile::open(input, &impl_->deadline);
    if (!opened) return opened.error();
    impl_->file = std::move(*opened);
  }
  impl_->file->describe(*data);
  impl_->stored_width = data->width;
  impl_->stored_height = data->height;
  return vxOK;
}

int vxThumbnailRenderer::MediaFileSnapshot(double time, std::uint8_t* buffer, int width, int height,
                                           const vxINSETSf* insets, vxFlipMode flip, int rotation,
                                           vxAlphaType alpha) {
  if (impl_->status != vxOK) return impl_->status;
  if (impl_->file == nullptr) return vxErrorNotOpen;
  if (buffer == nullptr) return vxErrorArgument;
  if (width <= 0 || height <= 0 || width > vxMaxSnapshotSide || height > vxMaxSnapshotSide ||
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 > vxMaxSnapshotBytes) {
    return vxErrorSize;
  }
  if (!impl_->file->has_picture()) return vxErrorNoVideo;

  impl_->deadline.start();
  const int turns = vxapi::quarter_turns(rotation);
  vxINSETSf cut = insets != nullptr ? *insets : vxINSETSf{};
  // Rendered in the stored orientation, then turned and mirrored into place.
  const int stored_width = (turns & 1) != 0 ? height : width;
  const int stored_height = (turns & 1) != 0 ? width : height;
  // A picture decoded at a smaller scale must still fill the snapshot with
  // what the insets leave of it.
  impl_->file->set_size_check([full_width = impl_->stored_width, full_height = impl_->stored_height, turns, cut,
                                stored_width, stored_height](int decoded_width, int decoded_height) {
    if (full_width <= 0 || full_height <= 0) return false;
    const vxapi::Crop crop = vxapi::stored_frame_crop(
        decoded_width, decoded_height, turns,
        vxapi::scaled_insets(cut, turns, static_cast<double>(decoded_width) / full_width,
                                static_cast<double>(decoded_height) / full_height));
    return decoded_width - crop.left - crop.right >= stored_width &&
           decoded_height - crop.top - crop.bottom >= stored_height;
  });
  vxapi::PictureSource::Neighbours neighbours;
  auto decoded = impl_->file->frame_at(time, &neighbours);
  // The decoder's threads and pictures are let go before the scaling takes
  // memory of its own; the frame keeps only its own picture.
  impl_->file->close_decoder();
  if (!decoded) return decoded.error();
  if ((*decoded)->interlaced_frame != 0) {
    // Two fields woven into one frame show combs wherever something moved.
    auto whole = vxapi::deinterlace(neighbours.before.get(), **decoded, neighbours.after.get(),
                                       impl_->file->top_field_first());
    if (whole) decoded = std::move(*whole);  // otherwise the woven frame, as it is
  }
  neighbours = {};
  AVFrame* frame = decoded->get();

  if (const auto full = impl_->file->scaled_from()) {
    cut = vxapi::scaled_insets(cut, turns, static_cast<double>(frame->width) / full->first,
                                  static_cast<double>(frame->height) / full->second);
  }
  vxapi::Crop crop = vxapi::stored_frame_crop(frame->width, frame->height, turns, cut);
  if (impl_->file->mirrored()) std::swap(crop.left, crop.right);  // the insets cut the mirrored picture
  frame->crop_left = static_cast<std::size_t>(crop.left);
  frame->crop_top = static_cast<std::size_t>(crop.top);
  frame->crop_right = static_cast<std::size_t>(crop.right);
  frame->crop_bottom = static_cast<std::size_t>(crop.bottom);
  if (av_frame_apply_cropping(frame, AV_FRAME_CROP_UNALIGNED) < 0) return vxErrorDecode;

  bool flip_h = (flip & vxFlipHorizontal) != 0;
  bool flip_v = (flip & vxFlipVertical) != 0;
  if (impl_->file->mirrored()) {
    // Mirroring the stored picture before a turn is mirroring the turned
    // one across the other axis after it.
    ((turns & 1) != 0 ? flip_v : flip_h) = !((turns & 1) != 0 ? flip_v : flip_h);
  }
  // Straight into the caller's buffer when there is nothing to turn.
  const bool upright = turns == 0 && !flip_h && !flip_v;
  if (upright) {
    if (auto rendered = impl_->render(frame, width, height, impl_->file->is_still(), buffer,
                                      static_cast<std::ptrdiff_t>(width) * 4);
        !rendered) {
      return rendered.error();
    }
  } else {
    vxapi::FramePtr stored(av_frame_alloc());
    if (stored == nullptr) return vxErrorDecode;
    stored->format = AV_PIX_FMT_BGRA;
    stored->width = stored_width;
    stored->height = stored_height;
    if (av_frame_get_buffer(stored.get(), 0) < 0) return vxErrorDecode;
    if (auto rendered = impl_->render(frame, stored_width, stored_height, impl_->file->is_still(), stored->data[0],
                                      stored->linesize[0]);
        !rendered) {
      return rendered.error();
    }
    vxapi::turn_and_flip(stored->data[0], stored->linesize[0], stored_width, stored_height, buffer, turns, flip_h,
                            flip_v);
  }
  // A picture with a colour profile of its own is shown through it.
  if (const auto profile = vxapi::IccToSrgb::from_profile(vxapi::frame_icc_profile(*frame))) {
    profile->apply(buffer, width, height, static_cast<std::ptrdiff_t>(width) * 4);
  }
  // A snapshot is shown as a viewer shows it: transparent parts over black,
  // whatever form of alpha was asked for (a JPEG keeps no alpha anyway).
  // Without alpha in the source the scaler writes every pixel opaque.
  static_cast<void>(alpha);
  if (impl_->file->has_alpha() && has_alpha(frame)) {
    vxapi::composite_over_black(buffer, static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  }
  return vxOK;
}

int vxThumbnailRenderer::MediaFilePixelAspect(int* width, int* height) const {
  if (width == nullptr || height == nullptr) return vxErrorArgument;
  if (impl_->file == nullptr) return vxErrorNotOpen;
  std::tie(*width, *height) = impl_->file->pixel_aspect();
  return vxOK;
}

void vxThumbnailRenderer::MediaFileClose(bool /*keep_decoder*/) {
  impl_->file.reset();
}
