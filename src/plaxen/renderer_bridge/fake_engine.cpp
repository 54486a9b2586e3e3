/*
 * Stands in for the media engine renderer in tests. Each override appends one line to the shared
 * EngineCalls log and answers with the result fields the test set beforehand.
 */
#include "plaxen/renderer_bridge/fake_engine.h"

#include <cstring>

#include <fmt/format.h>

namespace plaxen::testing {

namespace {

vxRenderCreateOptions options_for(const char* folder) {
  vxRenderCreateOptions options;
  options.resource_path = folder;
  return options;
}

}  // namespace

FakeEngine::FakeEngine(EngineCalls& calls, const char* existing_folder)
    : vxThumbnailRenderer(options_for(existing_folder)), calls_(calls) {}

// The record is saved as it arrived, before it is overwritten, so a test can check what the caller
// prepared. The media record is copied out only when open_result is 0.
int FakeEngine::MediaFileOpen(const std::string& path, vxMediaData* data, const std::vector<vxEffect>& effects,
                              int audio_only) {
  calls_.log.push_back(fmt::format("open {} audio={}", path, audio_only));
  calls_.effects = effects;
  calls_.prepared = *data;
  if (open_result == 0) *data = media;
  return open_result;
}

int FakeEngine::MediaFileSnapshot(double time, std::uint8_t* buffer, int width, int height, const vxINSETSf* insets,
                                  vxFlipMode flip, int rotation, vxAlphaType alpha) {
  calls_.log.push_back(fmt::format("snapshot {}x{} time={} insets={},{},{},{} flip={} rotation={} alpha={}", width,
                                   height, time, insets->top, insets->bottom, insets->left, insets->right,
                                   static_cast<int>(flip), rotation, static_cast<int>(alpha)));
  // Bytes are written only for a successful result with a positive size. A zero or negative side
  // answers vxErrorSize whatever snapshot_result says, so a 0 x 0 request always fails here.
  if (snapshot_result == 0 && width > 0 && height > 0) {
    std::memset(buffer, fill, static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  }
  return width > 0 && height > 0 ? snapshot_result : vxErrorSize;
}

void FakeEngine::MediaFileClose(bool keep_decoder) {
  calls_.log.push_back(fmt::format("close {}", keep_decoder));
}

}  // namespace plaxen::testing
