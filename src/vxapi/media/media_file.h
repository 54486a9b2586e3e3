// One media file opened through FFmpeg: its metadata and the decoded frame
// shown at a given time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vxapi/source/media_input.h"
#include "vxapi/source/picture_source.h"
#include "vxapi/vxapi.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct AVIOContext;
struct AVDictionary;

namespace vxapi {

class PicturePool;
class HevcParameterSets;

// How a file's streams are probed when it is opened.
enum class Probe {
  // Streams whose headers in the file say what the answer and the snapshot
  // need (H.264 with its sequence header, ProRes 4:2:2) are described from
  // them; the others are probed by decoding their first pictures.
  FromHeaders,
  // Every stream is probed by decoding, whatever its headers say.
  Decoding,
};

// Enough of a JPEG for the headers in front of its picture data (an APP
// segment is at most 64 KiB).
inline constexpr std::size_t kJpegHeadBytes = 128 * 1024;

class MediaFile final : public PictureSource {
 public:
  // Opens `input` (a path as a local file, never another protocol; a
  // descriptor through pread) and finds its best video and audio streams.
  // Fails with a vxResult.
  static std::expected<std::unique_ptr<MediaFile>, vxResult> open(const MediaInput& input, Deadline* deadline,
                                                                   Probe probe = Probe::FromHeaders);
  static std::expected<std::unique_ptr<MediaFile>, vxResult> open(const std::string& path, Deadline* deadline,
                                                                   Probe probe = Probe::FromHeaders) {
    return open(MediaInput::from_path(path), deadline, probe);
  }

  ~MediaFile() override;
  MediaFile(const MediaFile&) = delete;
  MediaFile& operator=(const MediaFile&) = delete;

  void describe(vxMediaData& data) const override;
  bool has_picture() const noexcept override { return video_stream_ >= 0; }
  // Whether the picture's stream was described from its headers, without
  // decoding any of it to probe it.
  bool described_from_headers() const noexcept { return described_from_headers_; }
  // Whether the picture carries transparency. Decided by what the file
  // holds, not by the pixel format its decoder answers in (a CMYK JPEG
  // decodes into a format with alpha, and has none).
  bool has_alpha() const noexcept override { return has_alpha_; }
  // Whether the stored picture is shown mirrored left to right before any
  // turn (a photo whose EXIF orientation says so).
  bool mirrored() const noexcept override { return mirrored_; }
  bool is_still() const noexcept override { return is_image_; }
  // The width of one stored pixel divided by its height: 1 for square pixels.
  std::pair<int, int> pixel_aspect() const noexcept override { return pixel_aspect_; }

  // The decoded frame shown at `seconds` (see PictureSource); a frame woven
  // from two fields comes with its neighbours (decoding one frame further
  // where needed).
  std::expected<FramePtr, vxResult> frame_at(double seconds, Neighbours* neighbours = nullptr) override;

  std::optional<bool> top_field_first() const noexcept override;
  const AVStream* picture_stream() const noexcept override;

  // Lets the decoder go, with its threads and the pictures it holds.
  void close_decoder() noexcept override;

  // A JPEG photo is decoded at the smallest scale that passes the check.
  void set_size_check(SizeCheck enough) override { size_check_ = std::move(enough); }
  std::optional<std::pair<int, int>> scaled_from() const noexcept override { return scaled_from_; }

  // How many packets the last frame_at handed to the decoder.
  int packets_fed() const noexcept { return packets_fed_; }

 private:
  MediaFile() = default;
  // FFmpeg's hooks for files that a demuxer opens by name while reading a
  // descriptor: only the file itself, again, through a reader of its own.
  static int open_nested(AVFormatContext* format, AVIOContext** io, const char* url, int flags,
                         AVDictionary** options);
  static int close_nested(AVFormatContext* format, AVIOContext* io);
  // Settles what the container and the stream headers say about the
  // picture: image or video, rotation, mirroring, pixel shape, alpha.
  void inspect_picture(const MediaInput& input);
  // Decodes the one picture of a single-picture file (PNG, TIFF, WebP, BMP
  // and the like) and takes its description from the decoder: the one
  // decode it needs. False when it cannot, and the file must be probed.
  bool decode_single_picture(const MediaInput& input);
  // Opens the decoder, its threads chosen for a run of `pictures_to_decode`.
  std::expected<void, vxResult> open_decoder(std::int64_t pictures_to_decode);
  // Rewrites the HEVC packet in `packet_`, the first one after a seek, so
  // that the decoder makes no stand-ins for the pictures before it (see
  // bitstream/hevc_slice.h); left as it is where that cannot be done.
  void start_without_references();
  // Whether the decoder can do without this packet of the video stream.
  bool is_unreferenced(std::span<const std::uint8_t> packet) const;
  // Moves the demuxer to the last point at or before `timestamp` it can find
  // (or to the very start), ready to decode afresh.
  std::expected<void, vxResult> seek(std::int64_t timestamp, bool to_start);
  // Seeks so that the next video packet is a key frame shown at or before
  // `target`, stepping further back (`step` ticks, then twice as far each
  // time) while a seek lands after the last such key frame. From the start,
  // the first key frame does, whatever its time; a stream without any is
  // decoded from its first packet.
  std::expected<void, vxResult> seek_to_key_frame(std::int64_t target, std::int64_t start, std::int64_t step);
  // Reads video packets up to the first key frame and keeps it in `packet_`
  // for the decoder: true when it is shown at or before `target` (or
  // `any_time`); false at the end or once the packets go past `target`.
  // `earliest` is lowered to the earliest decoding time read.
  std::expected<bool, vxResult> find_key_frame(std::int64_t target, bool any_time, std::int64_t& earliest);
  // Reads the next packet of the video stream into `packet_`; false at the
  // end of the file (or a read error).
  std::expected<bool, vxResult> read_video_packet();
  // Feeds the next video packet to the decoder (or the end-of-stream marker);
  // false once everything has been fed. Frames that no other frame refers to
  // and that are over before `wanted` are not decoded at all (where the
  // packet shows it, they do not even reach the decoder), and the decoder is
  // drained right after the packet of the frame shown at `last_needed`.
  std::expected<bool, vxResult> feed_decoder(std::int64_t wanted, std::int64_t last_needed,
                                             std::int64_t nominal_duration);
  vxResult failure(int av_error) const;
  // The next frame out of the decoder, feeding it as it asks; null at the
  // end. Frames flagged damaged are passed over, the last of them kept in
  // `damaged`.
  std::expected<FramePtr, vxResult> next_frame(std::int64_t wanted, std::int64_t last_needed,
                                               std::int64_t nominal_duration, std::int64_t& decoded_pixels,
                                               FramePtr& damaged);

  // Declared before the format context, which reads through it and is
  // closed first.
  std::unique_ptr<AvioReader> reader_;
  std::vector<std::unique_ptr<AvioReader>> nested_;  // opened through open_nested
  AVFormatContext* format_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  AVPacket* packet_ = nullptr;
  Deadline* deadline_ = nullptr;
  int video_stream_ = -1;
  int audio_stream_ = -1;
  int nal_length_size_ = 0;  // of length-prefixed H.264 or HEVC; 0 for anything else
  int hevc_highest_temporal_id_ = -1;
  // What the slice headers of HEVC need, for the picture where decoding
  // starts; null for other codecs.
  std::unique_ptr<HevcParameterSets> hevc_sets_;
  bool whole_frame_packets_ = false;  // each video packet ends a picture
  bool is_image_ = false;
  bool oversized_ = false;  // the picture is over kMaxPicturePixels
  bool has_alpha_ = false;
  bool mirrored_ = false;
  bool described_from_headers_ = false;
  int rotation_ = 0;  // clockwise degrees
  std::pair<int, int> pixel_aspect_{1, 1};
  const char* decoder_name_ = nullptr;  // a decoder chosen by name; null: FFmpeg's default
  bool untouched_ = true;        // nothing read since the file was opened
  bool drained_ = false;         // the end-of-stream marker has been sent
  bool key_frame_sent_ = false;  // since the last seek
  bool nothing_sent_ = true;     // since the last seek
  bool packet_pending_ = false;  // `packet_` holds a packet still to be decoded
  int packets_fed_ = 0;          // by the last frame_at
  std::optional<MediaInput> input_;  // the file, for a decoder that reads it whole
  bool jpeg_photo_ = false;  // a JPEG file, which libjpeg-turbo may decode at a smaller scale
  SizeCheck size_check_;
  std::optional<std::pair<int, int>> scaled_from_;
  FramePtr single_picture_;  // decoded when the file was opened
  bool read_by_rows_ = false;  // single_picture_ came from a row-by-row reader, which can read it again
  int reduced_by_ = 1;         // single_picture_ is this many times smaller each way than the stored one
  std::unique_ptr<PicturePool> picture_pool_;  // where the decoder's pictures come from, if not its own pool
};

}  // namespace vxapi
