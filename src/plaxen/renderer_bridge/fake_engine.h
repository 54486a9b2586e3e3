// A stand-in for the media engine in tests: records every call and answers
// what the test sets up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vxapi/vxapi.h"

namespace plaxen::testing {

struct EngineCalls {
  std::vector<std::string> log;  // "open <path> audio=<0|1>", "snapshot <w>x<h> ...", "close"
  std::vector<vxEffect> effects;  // as the last open received them
  vxMediaData prepared;           // the record as the last open received it
};

class FakeEngine : public vxThumbnailRenderer {
 public:
  // `calls` must outlive the engine; the folder must exist.
  FakeEngine(EngineCalls& calls, const char* existing_folder);

  int open_result = 0;
  vxMediaData media;        // copied out by a successful open
  int snapshot_result = 0;
  std::uint8_t fill = 0x5A;  // every byte of a rendered frame

  int MediaFileOpen(const std::string& path, vxMediaData* data, const std::vector<vxEffect>& effects,
                    int audio_only) override;
  int MediaFileSnapshot(double time, std::uint8_t* buffer, int width, int height, const vxINSETSf* insets,
                        vxFlipMode flip, int rotation, vxAlphaType alpha) override;
  void MediaFileClose(bool keep_decoder) override;

 private:
  EngineCalls& calls_;
};

}  // namespace plaxen::testing
