/*
 * Runs one snapshot request against a ThumbnailRenderer. It opens the media, takes a frame with
 * parameters built from the request and the opened file's properties, then closes the file. Each
 * step's outcome is reported as one line to the diagnostic sink.
 */
#include "plaxen/render.h"

#include <unistd.h>

#include <fmt/format.h>

#include "plaxen/audio_file.h"
#include "zqlog/write_all.h"

namespace plaxen {

void write_to_stderr(std::string_view line) {
  zqlog::write_all(STDERR_FILENO, line);  // no standard error: the text is lost
}

RenderResult render_snapshot(plaxen::renderer_bridge::ThumbnailRenderer& renderer, RenderRequest&& request,
                             const DiagnosticSink& diagnostics) {
  RenderResult result;
  // Whether the file is sound only is decided from its path before opening, and the same flag goes
  // to MediaFileOpen.
  const bool audio_only = is_audio_only(request.input);
  auto opened = renderer.MediaFileOpen(request.input, request.effects, audio_only, request.input_descriptor);
  // On a failed open the result stays empty and MediaFileClose is not called.
  if (!opened) {
    diagnostics(fmt::format("error opening media file: {}\n", opened.error()));
    return result;
  }
  result.properties = std::move(*opened);

  if (!audio_only) {
    // Native rotation, media size and pixel aspect come from the opened properties, so these
    // parameters can only be built after a successful open.
    const plaxen::renderer_bridge::SnapshotParams params{
        .time = static_cast<double>(request.position),
        .width = request.width,
        .height = request.height,
        .insets_left = request.insets_left,
        .insets_top = request.insets_top,
        .insets_right = request.insets_right,
        .insets_bottom = request.insets_bottom,
        .flip = request.flip,
        .rotation = request.rotation,
        .alpha = request.alpha,
        .png = request.png,
        .use_default_native_rotation = request.use_default_native_rotation,
        .native_rotation = result.properties->rotation,
        .media_width = result.properties->width,
        .media_height = result.properties->height,
        .pixel_aspect_width = result.properties->pixel_aspect_width,
        .pixel_aspect_height = result.properties->pixel_aspect_height,
    };
    auto snapshot = renderer.MediaFileSnapshot(params);
    if (snapshot) {
      diagnostics(fmt::format("snapshot is width={}, height={}, size={}\n", snapshot->width, snapshot->height,
                              snapshot->data.size()));
      result.snapshot = std::move(*snapshot);
    } else {
      diagnostics(fmt::format("error taking snapshot: {}\n", snapshot.error()));
    }
  }
  // Close runs after a frame, after a failed frame and for a sound-only file alike.
  renderer.MediaFileClose();
  return result;
}

}  // namespace plaxen
