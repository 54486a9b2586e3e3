/*
 * Bridges the generator to the engine's thumbnail renderer: it turns effects and request
 * parameters into engine records, opens a media file, renders snapshots into newly sized pixel
 * storage and closes the file. A ThumbnailRenderer owns one engine renderer, used in the order
 * MediaFileOpen, any number of MediaFileSnapshot calls, then MediaFileClose. A failed open closes
 * nothing, except when the metadata check fails after the engine has already opened the file.
 * Failures come back as error strings, and most are also sent to vxMessage at error level.
 * fit_snapshot_size is the pure sizing step the snapshot path runs first.
 */
#include "plaxen/renderer_bridge/thumbnail_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "vxapi/source/media_input.h"

namespace plaxen::renderer_bridge {

namespace {

constexpr std::string_view kNoRenderer = "renderer is nullptr";
constexpr std::string_view kNoPng = "vxThumbnailRenderer does not support generating snapshot in PNG format";
constexpr std::string_view kSnapshotFailed = "Failed to generate snapshot";
constexpr std::string_view kTooLarge = "Snapshot dimensions are too large";

// Logs the text at error level and returns the same text as the error, so the caller's message and
// the log agree.
std::unexpected<std::string> logged_failure(std::string_view text) {
  vxMessage(vxMessageError, std::string(text));
  return std::unexpected(std::string(text));
}

// Only the exact values 1, 2 and 3 name a flip. 0 and any other bit pattern, such as 9, render
// unflipped.
vxFlipMode engine_flip(std::uint8_t flip) {
  switch (flip) {
    case kFlipHorizontal: return vxFlipHorizontal;
    case kFlipVertical: return vxFlipVertical;
    case kFlipHorizontal | kFlipVertical: return vxFlipBoth;
    default: return vxFlipNone;
  }
}

// kAlphaUnknown and any unlisted code fall through to vxAlphaDisabled.
vxAlphaType engine_alpha(std::uint8_t alpha) {
  return alpha == kAlphaStraight ? vxAlphaStraight
         : alpha == kAlphaPremultiplied ? vxAlphaPremultiplied
                                        : vxAlphaDisabled;
}

// A rounded size as a whole number; nothing that is not a finite,
// non-negative number of sensible size survives.
std::int64_t whole(double value) {
  // Example: 180.9 becomes 180 (callers add 0.5 first to round). -0.3 truncates to -0, which
  // passes the check and casts to 0. NaN fails the comparison and gives 0. Anything above 4e9 is
  // held at 4e9, so the cast cannot overflow.
  const double truncated = std::trunc(value);
  if (!(truncated >= 0.0)) return 0;  // negative or NaN
  return truncated > 4.0e9 ? std::int64_t{4'000'000'000} : static_cast<std::int64_t>(truncated);
}

}  // namespace

std::expected<FrameSize, std::string> fit_snapshot_size(const SnapshotParams& params) {
  // Sides are swapped only when the resolved rotation is exactly 90 or 270; -90 or 450 leave the
  // media unturned.
  const std::int32_t rotation = params.use_default_native_rotation ? params.native_rotation : params.rotation;
  // Sizes pass through int32, so a media side of 2^31 or more turns negative and then collapses to
  // a usable side of 1 below.
  double w = static_cast<std::int32_t>(params.media_width);
  double h = static_cast<std::int32_t>(params.media_height);
  if (rotation == 90 || rotation == 270) std::swap(w, h);

  // Each pair of insets is added in single precision first.
  const float across = params.insets_left + params.insets_right;
  const float down = params.insets_top + params.insets_bottom;
  // Insets larger than the media still leave one unit, so the ratios below never divide by zero:
  // 100 wide less 500 + 500 gives 1.
  double usable_w = std::fmax(1.0, w - static_cast<double>(across));
  double usable_h = std::fmax(1.0, h - static_cast<double>(down));
  // Non-square pixels: the stored width axis is shown wider or narrower.
  if (params.pixel_aspect_width > 0 && params.pixel_aspect_height > 0 &&
      params.pixel_aspect_width != params.pixel_aspect_height) {
    // Example: 720 x 576 with 64:45 pixels shows as 1024 x 576. When the picture is turned, the
    // stored width lies on the vertical axis, so usable_h is stretched instead.
    const double aspect = static_cast<double>(params.pixel_aspect_width) / params.pixel_aspect_height;
    (rotation == 90 || rotation == 270 ? usable_h : usable_w) *= aspect;
  }

  const std::int32_t box_w = static_cast<std::int32_t>(params.width);
  const std::int32_t box_h = static_cast<std::int32_t>(params.height);
  // A box side of 2^31 or more reads as negative after the int32 cast and is refused here.
  if (box_w < 0 || box_h < 0) return std::unexpected(std::string(kSizeOutOfRange));

  // 0 / 0 (and any NaN) fails the comparison; x / 0 is infinite.
  const bool box_is_wider = box_h == 0 ? box_w > 0 : static_cast<double>(box_w) / box_h > usable_w / usable_h;
  FrameSize size;
  // Example: 1024 x 576 into 320 x 240. The box is narrower (1.33 against 1.78), so the width
  // stays 320 and the height is 320 * 576 / 1024 + 0.5 = 180.5, truncated to 180. Equal ratios
  // also take the width branch.
  if (box_is_wider) {
    size.height = box_h;
    size.width = whole(box_h * usable_w / usable_h + 0.5);
  } else {
    size.width = box_w;
    size.height = whole(box_w * usable_h / usable_w + 0.5);
  }
  // A very thin picture keeps at least one pixel across: its short side
  // would otherwise round to nothing (4000 x 2 into 320 x 240). A box with
  // a side of 0 still asks for an empty frame.
  if (box_w > 0 && box_h > 0) {
    size.width = std::max<std::int64_t>(size.width, 1);
    size.height = std::max<std::int64_t>(size.height, 1);
  }
  // Evening can push past the box: 1920 x 1080 into 1 x 1 fits to 1 x 1, becomes 2 x 1 and fails
  // below.
  if (size.width % 2 != 0) ++size.width;

  // Both products in 64 bits, so that no size wraps round to look small.
  if (size.width * size.height > static_cast<std::int64_t>(box_w) * box_h) {
    return std::unexpected(std::string(kScaledTooLarge));
  }
  return size;
}

// Copies each effect's identifying texts, plus each variable's texts and current value. Minimum,
// maximum and default values are not passed on.
std::vector<vxEffect> engine_effects(const std::vector<Effect>& effects) {
  std::vector<vxEffect> records;
  records.reserve(effects.size());
  for (const Effect& effect : effects) {
    vxEffect& record = records.emplace_back();
    record.name = effect.name;
    record.render_id = effect.render_id;
    record.uuid = effect.uuid;
    record.behavior_description = effect.behavior_description;
    record.category = effect.category;
    record.variables.reserve(effect.variables.size());
    for (const EffectVariable& variable : effect.variables) {
      vxEffectVariable& out = record.variables.emplace_back();
      out.name = variable.name;
      out.second_text = variable.second_text;
      out.description = variable.description;
      // Int, float and direction carry only their first number, while a colour copies the whole
      // value array. An unknown type code leaves the record's default type and values.
      switch (variable.type) {
        case kEffectInt:
        case kEffectFloat:
        case kEffectDirection:
          out.type = variable.type;
          out.value[0] = variable.value[0];
          break;
        case kEffectDouble:  // the engine knows single precision only
          out.type = vxEffectFloat;
          out.value[0] = variable.value[0];
          break;
        case kEffectColor:
          out.type = vxEffectColor;
          std::memcpy(out.value, variable.value.data(), sizeof out.value);
          break;
        default:  // unknown code: type 0 and no value
          break;
      }
    }
  }
  return records;
}

ThumbnailRenderer::ThumbnailRenderer(std::unique_ptr<vxThumbnailRenderer> engine) : renderer(std::move(engine)) {}

ThumbnailRenderer::~ThumbnailRenderer() = default;

std::expected<MediaProperties, std::string> ThumbnailRenderer::MediaFileOpen(std::string_view path,
                                                                             const std::vector<Effect>& effects,
                                                                             bool audio_only, int descriptor) {
  // Effects are converted and their count logged before the null check, so the count is logged
  // even when there is no engine.
  const std::vector<vxEffect> records = engine_effects(effects);
  vxMessage(vxMessageInfo, "effect_list size: %i", static_cast<int>(records.size()));
  if (renderer == nullptr) return logged_failure(kNoRenderer);

  // These two fields are preset before the call, so an engine that leaves them untouched reports
  // hardware decoding as supported and no alpha.
  vxMediaData data;
  data.supports_hw_decode = true;
  data.has_alpha_channel = false;
  // A descriptor of 0 or more is read through a MediaInput that keeps the path only as a name. A
  // negative descriptor opens the path itself.
  const int result =
      descriptor >= 0
          ? renderer->MediaFileOpen(vxapi::MediaInput::from_descriptor(descriptor, std::string(path)), &data,
                                    records, audio_only ? 1 : 0)
          : renderer->MediaFileOpen(std::string(path), &data, records, audio_only ? 1 : 0);
  if (result != 0) return logged_failure(fmt::format("Failed to open media file: {}, Error: {}", path, result));

  // The engine has already opened the file at this point, so a failure here must close it before
  // returning. This error is not sent to vxMessage.
  for (const std::string* text : {&data.codec, &data.artist, &data.title}) {
    if (!zq::base::is_utf8(*text)) {
      renderer->MediaFileClose(false);  // nothing else will close it
      return std::unexpected(std::string("Media metadata is not valid UTF-8"));
    }
  }
  int aspect_width = 1, aspect_height = 1;
  // A failed query or a non-positive side falls back to 1:1, so both reported aspect sides are
  // always positive.
  if (renderer->MediaFilePixelAspect(&aspect_width, &aspect_height) != 0 || aspect_width <= 0 || aspect_height <= 0) {
    aspect_width = aspect_height = 1;
  }
  return MediaProperties{
      .width = static_cast<std::uint32_t>(data.width),
      .height = static_cast<std::uint32_t>(data.height),
      .fps = data.fps,
      .duration = data.duration,
      .num_audio_channels = static_cast<std::uint32_t>(data.num_audio_channels),
      .codec = std::move(data.codec),
      .artist = std::move(data.artist),
      .title = std::move(data.title),
      .rotation = data.rotation,
      .content_type = data.content_type,
      .supports_hw_decode = data.supports_hw_decode,
      .has_alpha_channel = data.has_alpha_channel,
      .pixel_aspect_width = static_cast<std::uint32_t>(aspect_width),
      .pixel_aspect_height = static_cast<std::uint32_t>(aspect_height),
  };
}

std::expected<Snapshot, std::string> ThumbnailRenderer::MediaFileSnapshot(const SnapshotParams& params) const {
  // Checks run in this order: no engine, unfittable size, PNG request, size limits. A request that
  // is both PNG and unfittable therefore reports the size error.
  if (renderer == nullptr) return logged_failure(kNoRenderer);
  auto fitted = fit_snapshot_size(params);
  if (!fitted) return logged_failure(fitted.error());
  const FrameSize size = *fitted;
  if (params.png) return logged_failure(kNoPng);
  // Refused before anything is allocated for it.
  if (size.width > vxMaxSnapshotSide || size.height > vxMaxSnapshotSide ||
      static_cast<std::size_t>(size.width * size.height) * 4 > vxMaxSnapshotBytes) {
    return logged_failure(kTooLarge);
  }

  // The rotation is resolved the same way as in fit_snapshot_size, so the engine turns the frame
  // as the sizing assumed.
  const std::int32_t rotation = params.use_default_native_rotation ? params.native_rotation : params.rotation;
  // vxINSETSf takes top, bottom, left, right, unlike the left, top, right, bottom order of
  // SnapshotParams.
  const vxINSETSf insets{params.insets_top, params.insets_bottom, params.insets_left, params.insets_right};
  Snapshot snapshot;
  snapshot.width = static_cast<std::uint32_t>(size.width);
  snapshot.height = static_cast<std::uint32_t>(size.height);
  // The engine renders straight into the result's storage: no second copy.
  snapshot.data.resize(static_cast<std::size_t>(size.width * size.height) * 4);
  const int result =
      renderer->MediaFileSnapshot(params.time, snapshot.data.data(), static_cast<int>(size.width),
                                  static_cast<int>(size.height), &insets, engine_flip(params.flip), rotation,
                                  engine_alpha(params.alpha));
  // Any nonzero engine result, including a size error for an empty frame, gives this same message.
  if (result != 0) return logged_failure(kSnapshotFailed);
  return snapshot;
}

void ThumbnailRenderer::MediaFileClose() {
  // There is nothing to return, so a missing engine is only logged.
  if (renderer == nullptr) {
    vxMessage(vxMessageError, std::string(kNoRenderer));
    return;
  }
  // Always closes without keeping the decoder.
  renderer->MediaFileClose(false);
}

std::expected<std::unique_ptr<ThumbnailRenderer>, std::string> new_thumbnail_renderer(
    const std::string& resource_path) {
  vxRenderCreateOptions options;
  // The pointer into the argument is enough because the string only has to outlive the constructor
  // call below.
  options.resource_path = resource_path.c_str();  // read only while constructing
  options.render_mode = 2;
  options.hardware_decoding = false;
  options.high_quality_scaling = true;
  options.operation_timeout_ms = 0;
  auto engine = std::make_unique<vxThumbnailRenderer>(options);
  // Construction cannot report failure itself, so the engine's Status is checked, and a nonzero
  // code becomes the error text.
  if (const int status = engine->Status(); status != 0) {
    return std::unexpected(fmt::format("Can't create the media engine renderer (error {})", status));
  }
  return std::make_unique<ThumbnailRenderer>(std::move(engine));
}

}  // namespace plaxen::renderer_bridge
