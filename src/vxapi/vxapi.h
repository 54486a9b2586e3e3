// vxAPI: the media engine that renders still frames of media files.
//
// A vxThumbnailRenderer opens one media file at a time, reports its metadata
// in a vxMediaData, renders frames from it into four-byte-per-pixel buffers
// (blue, green, red, alpha) and closes it again. It is backed by FFmpeg:
// files are read through the "file" protocol only, and every operation runs
// under a deadline so that a broken file cannot hang the caller.
//
// The records keep a fixed binary layout (checked below) because callers fill
// them by field offset as well as by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vxapi {
class MediaInput;
}

// Options of a new renderer; default-construct, then fill.
struct vxRenderCreateOptions {
  const char* resource_path = nullptr;  // NUL-terminated; read only while constructing
  std::int32_t render_mode = 0;         // 2: still frames
  bool hardware_decoding = false;       // true: prefer hardware decoders (not used: software only)
  std::uint8_t reserved1[11] = {};
  bool high_quality_scaling = false;    // true: bicubic scaling, else bilinear
  std::uint8_t reserved2[23] = {};
  std::uint64_t operation_timeout_ms = 0;  // deadline of one open or snapshot; 0: the default
};

// Metadata of an opened media file.
struct vxMediaData {
  std::int32_t width = 0;  // stored size, before any rotation
  std::int32_t height = 0;
  float fps = 0.0F;
  float duration = 0.0F;  // seconds
  std::int32_t num_audio_channels = 0;
  std::string codec;   // decoder name of the main stream, e.g. "h264"
  std::string artist;  // valid UTF-8
  std::string title;   // valid UTF-8
  std::int32_t rotation = 0;      // clockwise degrees (display matrix, or a photo's EXIF orientation): 0, 90, 180 or 270
  std::int32_t content_type = 0;  // vxContentType
  bool supports_hw_decode = false;
  bool has_alpha_channel = false;
};

enum vxContentType : std::int32_t {
  vxContentUnknown = 0,
  vxContentAudio = 1,
  vxContentImage = 2,
  vxContentVideo = 3,
};

// Pixels cut from each edge of the (rotated) picture before scaling.
struct vxINSETSf {
  float top = 0.0F;
  float bottom = 0.0F;
  float left = 0.0F;
  float right = 0.0F;
};

enum vxFlipMode : std::int32_t {
  vxFlipNone = 0,
  vxFlipVertical = 1,    // upside down
  vxFlipHorizontal = 2,  // mirrored
  vxFlipBoth = 3,
};

// How the caller's picture treats alpha. The rendered buffer is always the
// picture as shown: transparent parts over black, every pixel opaque.
enum vxAlphaType : std::int32_t {
  vxAlphaStraight = 0,
  vxAlphaPremultiplied = 1,
  vxAlphaDisabled = 2,
};

enum vxEffectVariableType : std::int32_t {
  vxEffectInt = 0,
  vxEffectFloat = 1,
  vxEffectColor = 2,
  vxEffectDirection = 3,
};

struct vxEffectVariable {
  std::string name;
  std::string second_text;
  std::string description;
  std::int32_t type = vxEffectInt;
  std::uint8_t reserved[52] = {};
  float value[4] = {};  // a scalar in value[0]; a colour as red, green, blue, alpha
  std::string fourth_text;
};

struct vxEffect {
  std::string name;
  std::string render_id;
  std::string uuid;
  std::string behavior_description;
  std::string category;
  std::vector<vxEffectVariable> variables;
};

// Results of the renderer's operations.
enum vxResult : int {
  vxOK = 0,
  vxErrorOpen = -1,        // the file cannot be read or is not media
  vxErrorNoStream = -2,    // no usable audio or video stream
  vxErrorNotOpen = -3,     // no file is open
  vxErrorNoVideo = -4,     // the open file has no picture to render
  vxErrorSize = -5,        // zero, negative or oversized frame size, or a picture over the decode budget
  vxErrorDecode = -6,      // no frame could be decoded or converted
  vxErrorTimeout = -7,     // the operation ran past its deadline
  vxErrorArgument = -8,    // a null pointer where one is needed
  vxErrorNotReady = -9,    // the renderer was not constructed properly
};

enum vxMessageType : std::int32_t {
  vxMessageDebug = 1,
  vxMessageInfo = 2,
  vxMessageError = 3,
};

// The engine's diagnostics; written as one line to standard error.
void vxMessage(vxMessageType type, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vxMessage(vxMessageType type, const std::string& text);

// Largest frame the engine renders: each side and the whole buffer.
inline constexpr int vxMaxSnapshotSide = 16384;
inline constexpr std::size_t vxMaxSnapshotBytes = std::size_t{1} << 28;

// The operations are virtual so that a test can stand in for the engine.
class vxThumbnailRenderer {
 public:
  explicit vxThumbnailRenderer(const vxRenderCreateOptions& options);
  virtual ~vxThumbnailRenderer();

  vxThumbnailRenderer(const vxThumbnailRenderer&) = delete;
  vxThumbnailRenderer& operator=(const vxThumbnailRenderer&) = delete;

  // 0 when the renderer is usable; nonzero when construction failed (for
  // example, a missing resource folder).
  int Status() const noexcept;

  // Opens `path` (any earlier file is closed first) and fills `data`. Effects
  // are accepted and not applied. With `audio_only` nonzero no video decoder is
  // prepared. 0 on success, a negative error code otherwise.
  virtual int MediaFileOpen(const std::string& path, vxMediaData* data, const std::vector<vxEffect>& effects,
                            int audio_only);
  // The same for a file reached by a path or through a descriptor (see
  // vxapi/source/media_input.h).
  int MediaFileOpen(const vxapi::MediaInput& input, vxMediaData* data, const std::vector<vxEffect>& effects,
                    int audio_only);

  // Renders the frame shown at `time` seconds (negative: the first frame; past
  // the end: the last) into `buffer` (width x height x 4 bytes): mirrored
  // first when the photo's EXIF orientation says so, rotated clockwise by
  // `rotation` (90, 180 or 270; other values leave it upright), cut by
  // `insets`, flipped, scaled to exactly width x height (the caller keeps the
  // displayed shape, see MediaFilePixelAspect), transparent parts laid over
  // black.
  // 0 on success, a negative error code otherwise (nothing open, no video, a
  // zero or oversized size, a decoding failure).
  virtual int MediaFileSnapshot(double time, std::uint8_t* buffer, int width, int height,
                                const vxINSETSf* insets, vxFlipMode flip, int rotation, vxAlphaType alpha);

  // The shape of one stored pixel of the open file's picture, as the width
  // and the height of a pixel (1:1 for square pixels; 64:45 for 720 x 576
  // shown at 16:9). 0 on success, a negative error code otherwise.
  virtual int MediaFilePixelAspect(int* width, int* height) const;

  // Closes the open file, if any. `keep_decoder` is reserved.
  virtual void MediaFileClose(bool keep_decoder);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

static_assert(sizeof(vxRenderCreateOptions) == 56);
static_assert(offsetof(vxRenderCreateOptions, render_mode) == 8);
static_assert(offsetof(vxRenderCreateOptions, hardware_decoding) == 12);
static_assert(offsetof(vxRenderCreateOptions, high_quality_scaling) == 24);
static_assert(offsetof(vxRenderCreateOptions, operation_timeout_ms) == 48);
static_assert(sizeof(vxMediaData) == 136);
static_assert(offsetof(vxMediaData, codec) == 24);
static_assert(offsetof(vxMediaData, rotation) == 120);
static_assert(offsetof(vxMediaData, supports_hw_decode) == 128);
static_assert(offsetof(vxMediaData, has_alpha_channel) == 129);
static_assert(sizeof(vxINSETSf) == 16);
static_assert(sizeof(vxEffectVariable) == 200);
static_assert(offsetof(vxEffectVariable, type) == 96);
static_assert(offsetof(vxEffectVariable, value) == 152);
static_assert(offsetof(vxEffectVariable, fourth_text) == 168);
static_assert(sizeof(vxEffect) == 184);
static_assert(offsetof(vxEffect, variables) == 160);
