// One media file opened through FFmpeg: its metadata and the decoded frame
// shown at a given time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "vxapi/vxapi.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace vxengine {

// The point in time after which FFmpeg's blocking calls give up. Its address
// is handed to FFmpeg as the interrupt callback's argument, so it must not
// move while a file is open.
struct Deadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds budget{30000};

  void start() { at = std::chrono::steady_clock::now() + budget; }
  bool passed() const { return std::chrono::steady_clock::now() >= at; }
};

struct FrameDeleter {
  void operator()(AVFrame* frame) const noexcept;
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

class MediaFile {
 public:
  // Opens `path` as a local file (never another protocol) and finds its best
  // video and audio streams. Fails with a vxResult.
  static std::expected<std::unique_ptr<MediaFile>, vxResult> open(const std::string& path, Deadline* deadline);

  ~MediaFile();
  MediaFile(const MediaFile&) = delete;
  MediaFile& operator=(const MediaFile&) = delete;

  void describe(vxMediaData& data) const;
  bool has_picture() const noexcept { return video_stream_ >= 0; }

  // The decoded frame shown at `seconds` from the start: the first frame for
  // a negative time, the last one past the end.
  std::expected<FramePtr, vxResult> frame_at(double seconds);

 private:
  MediaFile() = default;
  std::expected<void, vxResult> open_decoder();
  std::expected<void, vxResult> seek_before(long long timestamp);
  // Feeds the next video packet to the decoder (or the end-of-stream marker);
  // false once everything has been fed. Frames that no other frame refers to
  // and that are over before `wanted` are not decoded at all (where the
  // packet shows it, they do not even reach the decoder), and the decoder is
  // drained right after the packet of the frame shown at `wanted`.
  std::expected<bool, vxResult> feed_decoder(std::int64_t wanted, std::int64_t nominal_duration);
  vxResult failure(int av_error) const;

  AVFormatContext* format_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  AVPacket* packet_ = nullptr;
  Deadline* deadline_ = nullptr;
  int video_stream_ = -1;
  int audio_stream_ = -1;
  int h264_length_size_ = 0;  // of length-prefixed H.264; 0 for anything else
  bool whole_frame_packets_ = false;  // each video packet ends a picture
  bool is_image_ = false;
  bool untouched_ = true;        // nothing read since the file was opened
  bool drained_ = false;         // the end-of-stream marker has been sent
  bool key_frame_sent_ = false;  // since the last seek
};

}  // namespace vxengine
