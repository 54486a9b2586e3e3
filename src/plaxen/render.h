// One snapshot run: open the media file, render a frame unless it is sound
// only, close it again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plaxen/renderer_bridge/thumbnail_renderer.h"

namespace plaxen {

struct RenderRequest {
  std::string input;  // media file path
  int input_descriptor = -1;  // the media file opened by the service; -1: open `input`
  std::vector<plaxen::renderer_bridge::Effect> effects;
  float insets_left = 0.0F;
  float insets_top = 0.0F;
  float insets_right = 0.0F;
  float insets_bottom = 0.0F;
  float position = 0.0F;  // seconds
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t rotation = 0;
  bool use_default_native_rotation = false;
  std::uint8_t flip = 0;   // as plaxen::renderer_bridge::SnapshotParams::flip
  std::uint8_t alpha = 0;  // as plaxen::renderer_bridge::SnapshotParams::alpha
  bool png = false;

  friend bool operator==(const RenderRequest&, const RenderRequest&) = default;
};

struct RenderResult {
  std::optional<plaxen::renderer_bridge::MediaProperties> properties;  // absent: the file could not be opened
  std::optional<plaxen::renderer_bridge::Snapshot> snapshot;           // absent: no frame was taken
};

// Where render_snapshot writes its diagnostic lines (each ends with "\n").
using DiagnosticSink = std::function<void(std::string_view line)>;

// Writes a line to standard error.
void write_to_stderr(std::string_view line);

// Never fails: a file that does not open gives no properties, a frame that
// cannot be rendered gives properties without a snapshot.
RenderResult render_snapshot(plaxen::renderer_bridge::ThumbnailRenderer& renderer, RenderRequest&& request,
                             const DiagnosticSink& diagnostics = write_to_stderr);

}  // namespace plaxen
