#include "vxapi/media_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "vxapi/cores.h"
#include "vxapi/exif.h"
#include "vxapi/h264_packet.h"
#include "vxapi/h264_sequence.h"
#include "vxapi/hevc_slice.h"
#include "vxapi/jpeg_picture.h"
#include "vxapi/row_picture.h"
#include "vxapi/utf8.h"

namespace vxengine {

void FrameDeleter::operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }

// Pictures of a decoder whose buffers are not cleared before use: FFmpeg's
// own pool zeroes each new one, tens of megabytes a 2160p picture, though
// the decoder writes every pixel of it. The memory comes from the allocator,
// which keeps what the last request freed, so a request reuses it.
struct PicturePool {
  std::mutex lock;
  int format = AV_PIX_FMT_NONE, width = 0, height = 0;
  int linesizes[4] = {};
  AVBufferPool* planes[4] = {};

  ~PicturePool() { reset(); }
  void reset() {
    for (AVBufferPool*& plane : planes) av_buffer_pool_uninit(&plane);  // freed once its last buffer is back
  }
};

namespace {

// FFmpeg's own AV_TIME_BASE_Q is a C compound literal.
constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

int interrupt_when_late(void* opaque) {
  return static_cast<const Deadline*>(opaque)->passed() ? 1 : 0;
}

bool is_image_demuxer(const AVInputFormat* format) {
  const std::string_view name = format->name;
  return name == "image2" || (name.size() > 5 && name.ends_with("_pipe"));
}

// Clockwise degrees (0, 90, 180, 270) from a stream's display matrix.
int display_rotation(const AVStream* stream) {
  std::size_t size = 0;
  const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (matrix == nullptr || size < 9 * sizeof(std::int32_t)) return 0;
  std::int32_t values[9];
  std::memcpy(values, matrix, sizeof values);
  const double anticlockwise = av_display_rotation_get(values);
  if (!std::isfinite(anticlockwise)) return 0;
  const long quarter = std::lround(-anticlockwise / 90.0);
  return static_cast<int>(((quarter % 4) + 4) % 4) * 90;
}

std::int64_t pixels_of(const AVCodecParameters* codec) {
  return static_cast<std::int64_t>(std::max(codec->width, 0)) * std::max(codec->height, 0);
}

bool has_oversized_picture(const AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* codec = format->streams[i]->codecpar;
    if (codec->codec_type == AVMEDIA_TYPE_VIDEO && pixels_of(codec) > kMaxPicturePixels) return true;
  }
  return false;
}

// Each of the decoder's frame threads keeps pictures of its own in flight:
// the threads are as many as this budget holds pictures (at least two, at
// most four). More than four bought no speed on 1080p and 2160p H.264 and
// HEVC (the run from a key frame is short, and the scaler and the JPEG
// writer want cores too) and cost about three pictures of memory each. A
// run of one or two pictures gains nothing from frame threads.
constexpr std::int64_t kFrameThreadBudget = 100 * 1024 * 1024;
constexpr int kMostFrameThreads = 4;
constexpr int kPicturesPerFrameThread = 3;
// A row of a picture in wavefronts waits for the row above: past four
// threads, on a busy machine, rows mostly wait.
constexpr int kMostWavefrontThreads = 4;

void set_threads(AVCodecContext& decoder, const AVCodecParameters& codec, std::int64_t pictures_to_decode,
                 bool wavefronts) {
  if (pictures_to_decode <= 2) {
    // One picture: frame threads would only wait. The rows of an HEVC
    // picture in wavefronts are decoded side by side by slice threads (a
    // 2160p key frame's snapshot in 0.75 of the time on one thread, with
    // the machine half busy; eight threads did worse than four). Slice
    // threads only cost their set-up for H.264 (one slice a picture, as a
    // rule) and bought nothing measurable for 1080p ProRes.
    decoder.thread_count = wavefronts ? std::min(kMostWavefrontThreads, decoding_threads()) : 1;
    decoder.thread_type = FF_THREAD_SLICE;
    return;
  }
  const auto format = static_cast<AVPixelFormat>(codec.format);
  int picture_bytes = format != AV_PIX_FMT_NONE ? av_image_get_buffer_size(format, codec.width, codec.height, 1) : -1;
  if (picture_bytes <= 0) picture_bytes = std::max(codec.width, 1) * std::max(codec.height, 1) * 3;
  if (wavefronts && kFrameThreadBudget / (std::int64_t{kPicturesPerFrameThread} * picture_bytes) < 2) {
    // Pictures so large that two frame threads' own would not fit (2160p
    // at 10 bits: four frame threads peaked at 318 MiB, two at 251): the
    // rows of each picture are decoded side by side instead, every thread
    // on the one set of pictures (242 MiB, in about the time of four frame
    // threads).
    decoder.thread_count = std::min(kMostWavefrontThreads, decoding_threads());
    decoder.thread_type = FF_THREAD_SLICE;
    return;
  }
  const auto fitting =
      static_cast<int>(std::clamp<std::int64_t>(kFrameThreadBudget / picture_bytes, 2, kMostFrameThreads));
  decoder.thread_count = std::min({fitting, decoding_threads(), static_cast<int>(std::min<std::int64_t>(pictures_to_decode, 8))});
  decoder.thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
}

// A still picture in a container that otherwise holds video: AVIF.
bool is_still_image_file(const AVFormatContext* format) {
  const AVDictionaryEntry* brand = av_dict_get(format->metadata, "major_brand", nullptr, 0);
  return brand != nullptr && std::string_view(brand->value) == "avif";
}

// Formats that cannot carry transparency, whatever their decoder answers in.
bool never_has_alpha(AVCodecID codec) {
  return codec == AV_CODEC_ID_MJPEG;  // a fourth channel is CMYK's black
}

// WebM and Matroska flag a stream whose blocks carry an alpha plane.
bool has_alpha_side_channel(const AVStream* stream) {
  const AVDictionaryEntry* mode = av_dict_get(stream->metadata, "alpha_mode", nullptr, 0);
  return mode != nullptr && std::string_view(mode->value) == "1";
}

constexpr const char* kLibvpxVp9 = "libvpx-vp9";

AVBufferRef* allocate_uncleared(std::size_t size) { return av_buffer_alloc(size); }

// Enough past the end of each plane for the vector code that reads beyond
// it, as FFmpeg's own pool leaves.
constexpr std::size_t kPlanePadding = 16 + 64 - 1;

int get_uncleared_buffer(AVCodecContext* decoder, AVFrame* frame, int flags) {
  auto* pool = static_cast<PicturePool*>(decoder->opaque);
  if (pool == nullptr || frame->format < 0 || frame->width <= 0 || frame->height <= 0) {
    return avcodec_default_get_buffer2(decoder, frame, flags);
  }
  const std::lock_guard<std::mutex> held(pool->lock);
  if (pool->format != frame->format || pool->width != frame->width || pool->height != frame->height) {
    pool->reset();
    int width = frame->width, height = frame->height;
    int alignment[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(decoder, &width, &height, alignment);
    const auto format = static_cast<AVPixelFormat>(frame->format);
    // Rows as long as FFmpeg makes them: widened until every plane's row
    // meets the decoder's alignment.
    for (;;) {
      if (av_image_fill_linesizes(pool->linesizes, format, width) < 0) return AVERROR(EINVAL);
      bool aligned = true;
      for (int i = 0; i < 4; ++i) aligned = aligned && (alignment[i] == 0 || pool->linesizes[i] % alignment[i] == 0);
      if (aligned) break;
      width += width & ~(width - 1);
    }
    std::ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; ++i) linesizes[i] = pool->linesizes[i];
    std::size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, format, height, linesizes) < 0) return AVERROR(EINVAL);
    for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
      pool->planes[i] = av_buffer_pool_init(sizes[i] + kPlanePadding, allocate_uncleared);
      if (pool->planes[i] == nullptr) return AVERROR(ENOMEM);
    }
    pool->format = frame->format;
    pool->width = frame->width;
    pool->height = frame->height;
  }
  for (int i = 0; i < 4 && pool->planes[i] != nullptr; ++i) {
    frame->buf[i] = av_buffer_pool_get(pool->planes[i]);
    if (frame->buf[i] == nullptr) return AVERROR(ENOMEM);
    frame->data[i] = frame->buf[i]->data;
    frame->linesize[i] = pool->linesizes[i];
  }
  return 0;
}

// The decoders whose pictures come from a PicturePool: those that write
// every pixel of each picture they decode, and whose pictures are large.
// The most a picture read by rows is made smaller before the scaling.
constexpr int kMostBoxReduction = 16;

bool uses_uncleared_pictures(AVCodecID codec) { return codec == AV_CODEC_ID_HEVC; }

// 16-bit RGB(A) made 8-bit in place, each value rounded to the nearest: a
// snapshot is 8-bit, and the scaler is several times as fast from 8 bits
// as from 16. Other formats stay as they are.
void narrow_to_8_bits(AVFrame& frame) {
  int channels = 0;
  bool big_endian = false;
  AVPixelFormat narrow = AV_PIX_FMT_NONE;
  switch (frame.format) {
    case AV_PIX_FMT_RGB48BE: big_endian = true; [[fallthrough]];
    case AV_PIX_FMT_RGB48LE: channels = 3, narrow = AV_PIX_FMT_RGB24; break;
    case AV_PIX_FMT_RGBA64BE: big_endian = true; [[fallthrough]];
    case AV_PIX_FMT_RGBA64LE: channels = 4, narrow = AV_PIX_FMT_RGBA; break;
    default: return;
  }
  if (av_frame_make_writable(&frame) < 0) return;
  const std::size_t values = static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(channels);
  const int high = big_endian ? 0 : 1;
  for (int y = 0; y < frame.height; ++y) {
    std::uint8_t* row = frame.data[0] + static_cast<std::ptrdiff_t>(y) * frame.linesize[0];
    // Each 8-bit value lands at or before the 16-bit one it comes from.
    for (std::size_t i = 0; i < values; ++i) {
      const std::uint32_t value = (std::uint32_t{row[2 * i + high]} << 8) | row[2 * i + 1 - high];
      row[i] = static_cast<std::uint8_t>((value * 255U + 32895U) >> 16);
    }
  }
  frame.format = narrow;
}

}  // namespace

namespace {

std::string metadata_text(const AVFormatContext* format, const AVStream* first, const AVStream* second,
                          const char* key) {
  for (const AVDictionary* dict : {static_cast<const AVDictionary*>(format->metadata),
                                   first ? static_cast<const AVDictionary*>(first->metadata) : nullptr,
                                   second ? static_cast<const AVDictionary*>(second->metadata) : nullptr}) {
    if (dict == nullptr) continue;
    if (const AVDictionaryEntry* entry = av_dict_get(dict, key, nullptr, 0); entry != nullptr) {
      return to_valid_utf8(entry->value);
    }
  }
  return {};
}

float seconds(std::int64_t value, AVRational base) {
  if (value == AV_NOPTS_VALUE || value <= 0) return 0.0F;
  return static_cast<float>(static_cast<double>(value) * av_q2d(base));
}

// The decoder's picture format for an H.264 sequence, as FFmpeg's decoder
// picks it; none for the kinds left to the decoder itself (monochrome, RGB,
// chroma and luma of different depths).
AVPixelFormat h264_picture_format(const H264Sequence& seq) {
  if (seq.luma_bits != seq.chroma_bits || seq.chroma_format == 0 || (seq.chroma_format == 3 && seq.matrix == 0)) {
    return AV_PIX_FMT_NONE;
  }
  const int row = seq.chroma_format - 1;  // 4:2:0, 4:2:2, 4:4:4
  static constexpr AVPixelFormat kFormats[][5] = {
      {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P9, AV_PIX_FMT_YUV420P10, AV_PIX_FMT_YUV420P12, AV_PIX_FMT_YUV420P14},
      {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P9, AV_PIX_FMT_YUV422P10, AV_PIX_FMT_YUV422P12, AV_PIX_FMT_YUV422P14},
      {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P9, AV_PIX_FMT_YUV444P10, AV_PIX_FMT_YUV444P12, AV_PIX_FMT_YUV444P14},
  };
  static constexpr AVPixelFormat kFullRange[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P};
  switch (seq.luma_bits) {
    case 8: return seq.full_range ? kFullRange[row] : kFormats[row][0];
    case 9: return kFormats[row][1];
    case 10: return kFormats[row][2];
    case 12: return kFormats[row][3];
    case 14: return kFormats[row][4];
    default: return AV_PIX_FMT_NONE;
  }
}

// Fills in, from the stream's own headers, what FFmpeg's stream probe would
// otherwise decode a picture to learn: the picture format, and for H.264
// the pixel shape and chroma siting. The probe then reads the stream's first
// packets without decoding them (a first picture of a heavy 1080p clip costs
// more than a snapshot). False, and nothing changed, where the headers do
// not say all of it, or say something the decoder might answer otherwise
// (cropping at the top or left, field coding, a size that differs from the
// container's): those streams get the full probe. `options` are the probe's
// options for this stream.
bool describe_from_headers(AVStream& stream, AVDictionary*& options) {
  AVCodecParameters& codec = *stream.codecpar;
  if (codec.codec_type != AVMEDIA_TYPE_VIDEO || codec.format != AV_PIX_FMT_NONE) return false;
  if (codec.codec_id == AV_CODEC_ID_PRORES) {
    // The four 4:2:2 profiles have no alpha and one picture format; 4:4:4
    // may carry alpha, which only the picture header says.
    switch (codec.codec_tag) {
      case MKTAG('a', 'p', 'c', 'o'): case MKTAG('a', 'p', 'c', 's'): case MKTAG('a', 'p', 'c', 'n'):
      case MKTAG('a', 'p', 'c', 'h'):
        codec.format = AV_PIX_FMT_YUV422P10;
        return true;
      default:
        return false;
    }
  }
  if (codec.codec_id != AV_CODEC_ID_H264 || codec.extradata == nullptr || codec.extradata_size <= 0) return false;
  const auto seq = h264_sequence({codec.extradata, static_cast<std::size_t>(codec.extradata_size)});
  if (!seq || !seq->frames_only || seq->crops_top_or_left || seq->width != codec.width ||
      seq->height != codec.height) {
    return false;
  }
  const AVPixelFormat format = h264_picture_format(*seq);
  if (format == AV_PIX_FMT_NONE) return false;
  codec.format = format;
  codec.sample_aspect_ratio =
      seq->sar_num > 0 && seq->sar_den > 0 ? av_make_q(seq->sar_num, seq->sar_den) : AVRational{0, 1};
  codec.chroma_location =
      seq->chroma_location > 0 ? static_cast<AVChromaLocation>(seq->chroma_location) : AVCHROMA_LOC_LEFT;
  if (seq->signal_type_present) codec.color_range = seq->full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  // The probe would still decode a few pictures to learn how far the decoder
  // reorders them; the decoder that makes the snapshots learns that by
  // itself. The probe's decoder only reads headers.
  av_dict_set(&options, "skip_frame", "all", 0);
  return true;
}

}  // namespace

std::expected<std::unique_ptr<MediaFile>, vxResult> MediaFile::open(const MediaInput& input, Deadline* deadline,
                                                                   Probe probe) {
  std::unique_ptr<MediaFile> file(new MediaFile());
  file->deadline_ = deadline;
  const std::string& path = input.name();
  if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(vxErrorOpen);
  // Media are plain files. Opening a named pipe blocks until some other
  // process writes to it, where no deadline can reach, and a device never
  // ends; neither gets as far as FFmpeg.
  if (!input.size()) return std::unexpected(vxErrorOpen);
  if (input.is_descriptor()) {
    file->reader_ = AvioReader::open(input.descriptor());
    if (file->reader_ == nullptr) return std::unexpected(vxErrorOpen);
  }

  file->format_ = avformat_alloc_context();
  if (file->format_ == nullptr) return std::unexpected(vxErrorOpen);
  file->format_->interrupt_callback.callback = interrupt_when_late;
  file->format_->interrupt_callback.opaque = deadline;
  if (file->reader_ != nullptr) {
    file->format_->pb = file->reader_->context();
    // A demuxer that opens further files by name (a playlist, an image
    // sequence) gets the one file it was given and nothing else.
    file->format_->opaque = file.get();
    file->format_->io_open = open_nested;
    file->format_->io_close2 = close_nested;
  }

  // The "file:" prefix and the whitelist keep a crafted path (or a playlist
  // inside a file) from reaching any protocol but plain local files. With a
  // descriptor the path is only the name that hints at the format.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + path;
  int status = avformat_open_input(&file->format_, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (status < 0) return std::unexpected(file->failure(status));  // the context is freed on failure

  // A file of one picture is decoded once, as it is opened: probing would
  // decode it too, only to learn its size and pixel format.
  if (probe == Probe::FromHeaders && is_image_demuxer(file->format_->iformat) && file->format_->nb_streams == 1 &&
      file->format_->streams[0]->codecpar->codec_id != AV_CODEC_ID_MJPEG) {
    // Otherwise probed afresh, as if this had never been tried.
    if (!file->decode_single_picture(input)) return open(input, deadline, Probe::Decoding);
  }
  const bool single = file->single_picture_ != nullptr;

  // Probing decodes pictures; a picture over the budget must fail there
  // before its memory is taken, not after (a 35-byte GIF can declare
  // 16,000 x 16,000 pixels).
  const bool declared_oversized = has_oversized_picture(file->format_);
  std::vector<std::pair<int, int>> declared;  // the sizes the container states, by stream
  std::vector<bool> from_headers(file->format_->nb_streams, false);
  if (!single) {
    std::vector<AVDictionary*> stream_options(file->format_->nb_streams, nullptr);
    for (unsigned i = 0; i < file->format_->nb_streams; ++i) {
      const AVCodecParameters* codec = file->format_->streams[i]->codecpar;
      declared.emplace_back(codec->width, codec->height);
      av_dict_set_int(&stream_options[i], "max_pixels", kMaxPicturePixels, 0);
      from_headers[i] =
          probe == Probe::FromHeaders && describe_from_headers(*file->format_->streams[i], stream_options[i]);
    }
    status = avformat_find_stream_info(file->format_, stream_options.data());
    for (AVDictionary*& each : stream_options) av_dict_free(&each);
    if (status < 0) return std::unexpected(file->failure(status));
  }
  if (declared_oversized) {
    // The refused probe leaves no size; the container's is the answer.
    for (std::size_t i = 0; i < declared.size(); ++i) {
      AVCodecParameters* codec = file->format_->streams[i]->codecpar;
      if (codec->width <= 0 || codec->height <= 0) std::tie(codec->width, codec->height) = declared[i];
    }
  }

  AVFormatContext* format = file->format_;
  file->audio_stream_ = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video >= 0) {
    const AVStream* stream = format->streams[video];
    const bool cover_art = (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    const bool usable = stream->codecpar->codec_id != AV_CODEC_ID_NONE && stream->codecpar->width > 0 &&
                        stream->codecpar->height > 0;
    // A cover picture makes an audio file no video.
    if (!usable || (cover_art && file->audio_stream_ >= 0)) video = -1;
  }
  file->video_stream_ = video;
  file->described_from_headers_ = video >= 0 && static_cast<std::size_t>(video) < from_headers.size() &&
                                  from_headers[static_cast<std::size_t>(video)];
  if (file->audio_stream_ < 0 && file->video_stream_ < 0) return std::unexpected(vxErrorNoStream);
  if (video >= 0) {
    file->inspect_picture(input);
    file->oversized_ = declared_oversized || has_oversized_picture(format);
  }
  if (file->packet_ == nullptr) file->packet_ = av_packet_alloc();
  if (file->packet_ == nullptr) return std::unexpected(vxErrorOpen);
  return file;
}

int MediaFile::open_nested(AVFormatContext* format, AVIOContext** io, const char* url, int flags,
                           AVDictionary** /*options*/) {
  auto* self = static_cast<MediaFile*>(format->opaque);
  if (url == nullptr || (flags & AVIO_FLAG_WRITE) != 0 || self == nullptr || self->reader_ == nullptr) {
    return AVERROR(EACCES);
  }
  const std::string_view own = format->url != nullptr ? format->url : "";
  const std::string_view asked = url;
  if (asked != own && !(own.starts_with("file:") && asked == own.substr(5))) return AVERROR(EACCES);
  auto reader = AvioReader::open(self->reader_->descriptor());
  if (reader == nullptr) return AVERROR(ENOMEM);
  *io = reader->context();
  self->nested_.push_back(std::move(reader));
  return 0;
}

int MediaFile::close_nested(AVFormatContext* format, AVIOContext* io) {
  auto* self = static_cast<MediaFile*>(format->opaque);
  if (self == nullptr || io == nullptr) return 0;
  std::erase_if(self->nested_, [io](const auto& reader) { return reader->context() == io; });
  return 0;
}

bool MediaFile::decode_single_picture(const MediaInput& input) {
  AVStream* stream = format_->streams[0];
  const AVCodecID id = stream->codecpar->codec_id;
  if (id == AV_CODEC_ID_PNG || id == AV_CODEC_ID_TIFF) {
    // Read a row at a time: neither the file nor a 16-bit picture is held
    // whole beside the picture kept.
    auto rows = id == AV_CODEC_ID_PNG ? decode_png(input, kMaxPicturePixels) : decode_tiff(input, kMaxPicturePixels);
    if (rows) {
      AVCodecParameters* codec = stream->codecpar;
      codec->width = rows->frame->width;
      codec->height = rows->frame->height;
      codec->format = rows->stored_format;
      codec->sample_aspect_ratio = rows->sample_aspect_ratio;
      single_picture_ = std::move(rows->frame);
      read_by_rows_ = true;
      return true;
    }
  }
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  packet_ = av_packet_alloc();
  if (codec == nullptr || packet_ == nullptr) return false;
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(avcodec_alloc_context3(codec), [](AVCodecContext* c) {
    avcodec_free_context(&c);
  });
  if (decoder == nullptr || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) return false;
  decoder->pkt_timebase = stream->time_base;
  decoder->max_pixels = kMaxPicturePixels;  // checked before the picture's memory is taken
  decoder->thread_count = 1;                // one picture: frame threads would only wait
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;
  FramePtr frame(av_frame_alloc());
  if (frame == nullptr) return false;
  // The whole file is one packet; a picture split over several ends at the
  // end of the file.
  int status = 0;
  for (;;) {
    status = av_read_frame(format_, packet_);
    if (status < 0) break;
    status = avcodec_send_packet(decoder.get(), packet_);
    av_packet_unref(packet_);
    if (status < 0) return false;
    status = avcodec_receive_frame(decoder.get(), frame.get());
    if (status != AVERROR(EAGAIN)) break;
  }
  if (status < 0) {
    avcodec_send_packet(decoder.get(), nullptr);
    status = avcodec_receive_frame(decoder.get(), frame.get());
  }
  if (status < 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame->width <= 0 || frame->height <= 0 ||
      avcodec_parameters_from_context(stream->codecpar, decoder.get()) < 0) {
    return false;
  }
  untouched_ = false;
  narrow_to_8_bits(*frame);
  single_picture_ = std::move(frame);
  return true;
}

void MediaFile::inspect_picture(const MediaInput& input) {
  const AVStream* stream = format_->streams[video_stream_];
  const AVCodecParameters* codec = stream->codecpar;
  is_image_ = is_image_demuxer(format_->iformat) || (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 ||
              is_still_image_file(format_);
  rotation_ = display_rotation(stream);

  const AVRational aspect = av_guess_sample_aspect_ratio(format_, const_cast<AVStream*>(stream), nullptr);
  if (aspect.num > 0 && aspect.den > 0) {
    const AVRational reduced = av_mul_q(aspect, AVRational{1, 1});
    pixel_aspect_ = {reduced.num, reduced.den};
  }

  input_ = input;
  jpeg_photo_ = codec->codec_id == AV_CODEC_ID_MJPEG && is_image_demuxer(format_->iformat);
  if (codec->codec_id == AV_CODEC_ID_MJPEG && is_image_) {
    // A photo keeps its orientation in EXIF, which FFmpeg does not turn
    // into a display matrix.
    const Orientation orientation = exif_orientation_transform(jpeg_exif_orientation(input.head(kJpegHeadBytes)));
    if (rotation_ == 0) rotation_ = orientation.rotation;
    mirrored_ = orientation.mirrored;
  }

  const AVPixFmtDescriptor* pixels = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(codec->format));
  has_alpha_ = pixels != nullptr && (pixels->flags & AV_PIX_FMT_FLAG_ALPHA) != 0 && !never_has_alpha(codec->codec_id);
  if (codec->codec_id == AV_CODEC_ID_VP9 && has_alpha_side_channel(stream)) {
    // FFmpeg's own VP9 decoder drops the alpha plane that WebM carries
    // beside the picture; libvpx's keeps it.
    if (avcodec_find_decoder_by_name(kLibvpxVp9) != nullptr) decoder_name_ = kLibvpxVp9;
    has_alpha_ = true;
  }
}

MediaFile::~MediaFile() {
  av_packet_free(&packet_);
  avcodec_free_context(&decoder_);
  picture_pool_.reset();
  avformat_close_input(&format_);
}

void MediaFile::close_decoder() noexcept {
  if (packet_pending_) av_packet_unref(packet_);
  packet_pending_ = false;
  avcodec_free_context(&decoder_);
  picture_pool_.reset();  // its buffers go as the frames still out come back
}

vxResult MediaFile::failure(int av_error) const {
  if (av_error == AVERROR_EXIT || (deadline_ != nullptr && deadline_->passed())) return vxErrorTimeout;
  return vxErrorOpen;
}

void MediaFile::describe(vxMediaData& data) const {
  const AVStream* video = video_stream_ >= 0 ? format_->streams[video_stream_] : nullptr;
  const AVStream* audio = audio_stream_ >= 0 ? format_->streams[audio_stream_] : nullptr;
  const AVStream* main = video ? video : audio;
  if (main == nullptr) return;  // open() keeps no file without a stream

  data.codec = avcodec_get_name(main->codecpar->codec_id);
  data.artist = metadata_text(format_, main, audio, "artist");
  data.title = metadata_text(format_, main, audio, "title");
  data.num_audio_channels = audio ? audio->codecpar->ch_layout.nb_channels : 0;

  if (video == nullptr) {
    data.content_type = vxContentAudio;
    data.duration = format_->duration != AV_NOPTS_VALUE ? seconds(format_->duration, kMicroseconds)
                                                         : seconds(main->duration, main->time_base);
    return;
  }
  data.width = video->codecpar->width;
  data.height = video->codecpar->height;
  data.rotation = rotation_;
  data.has_alpha_channel = has_alpha_;
  const AVCodec* decoder = avcodec_find_decoder(video->codecpar->codec_id);
  data.supports_hw_decode = decoder != nullptr && avcodec_get_hw_config(decoder, 0) != nullptr;
  if (is_image_) {
    data.content_type = vxContentImage;
    return;
  }
  data.content_type = vxContentVideo;
  const AVRational rate = av_guess_frame_rate(format_, const_cast<AVStream*>(video), nullptr);
  data.fps = rate.num > 0 && rate.den > 0 ? static_cast<float>(av_q2d(rate)) : 0.0F;
  data.duration = format_->duration != AV_NOPTS_VALUE ? seconds(format_->duration, kMicroseconds)
                                                       : seconds(video->duration, video->time_base);
}

std::expected<void, vxResult> MediaFile::open_decoder(std::int64_t pictures_to_decode) {
  if (decoder_ != nullptr) return {};
  const AVStream* stream = format_->streams[video_stream_];
  const AVCodec* codec = decoder_name_ != nullptr ? avcodec_find_decoder_by_name(decoder_name_) : nullptr;
  if (codec == nullptr) codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return std::unexpected(vxErrorDecode);
  decoder_ = avcodec_alloc_context3(codec);
  if (decoder_ == nullptr || avcodec_parameters_to_context(decoder_, stream->codecpar) < 0) {
    return std::unexpected(vxErrorDecode);
  }
  decoder_->pkt_timebase = stream->time_base;
  decoder_->max_pixels = kMaxPicturePixels;  // checked before each picture's memory is taken
  // An interlaced picture may come as two packets, one field each; only
  // progressive ones are known to end with their packet.
  whole_frame_packets_ = stream->codecpar->field_order == AV_FIELD_PROGRESSIVE;
  const std::span<const std::uint8_t> extradata(
      stream->codecpar->extradata,
      stream->codecpar->extradata != nullptr ? static_cast<std::size_t>(std::max(stream->codecpar->extradata_size, 0))
                                             : 0);
  if (stream->codecpar->codec_id == AV_CODEC_ID_H264) {
    nal_length_size_ = h264_length_size(extradata);
  } else if (stream->codecpar->codec_id == AV_CODEC_ID_HEVC) {
    nal_length_size_ = hevc_length_size(extradata);
    hevc_highest_temporal_id_ = hevc_highest_temporal_id(extradata);
    if (hevc_sets_ == nullptr) {
      hevc_sets_ = std::make_unique<HevcParameterSets>();
      hevc_sets_->add_extradata(extradata);
    }
  }
  set_threads(*decoder_, *stream->codecpar, pictures_to_decode, hevc_sets_ != nullptr && hevc_sets_->wavefronts());
  // Hand out every picture, with those the decoder could not rebuild
  // flagged: otherwise, after a key frame that opens a group of pictures
  // whose first B-frames refer to the group before, H.264 holds back sound
  // pictures too, and the frame at the end of such a group never comes out.
  decoder_->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
  // Frame threads allocate their pictures through FFmpeg's own pool: with a
  // callback of ours they waited on each other, and a run past a key frame
  // took twice as long.
  if (uses_uncleared_pictures(stream->codecpar->codec_id) && (codec->capabilities & AV_CODEC_CAP_DR1) != 0 &&
      (decoder_->thread_count <= 1 || (decoder_->thread_type & FF_THREAD_FRAME) == 0)) {
    picture_pool_ = std::make_unique<PicturePool>();
    decoder_->opaque = picture_pool_.get();
    decoder_->get_buffer2 = get_uncleared_buffer;
  }
  if (avcodec_open2(decoder_, codec, nullptr) < 0) return std::unexpected(vxErrorDecode);
  return {};
}

std::expected<void, vxResult> MediaFile::seek(std::int64_t timestamp, bool to_start) {
  if (packet_pending_) av_packet_unref(packet_);
  packet_pending_ = false;
  drained_ = false;
  key_frame_sent_ = false;
  nothing_sent_ = true;
  if (untouched_ && to_start) return {};
  int status = to_start ? -1 : av_seek_frame(format_, video_stream_, timestamp, AVSEEK_FLAG_BACKWARD);
  if (status < 0) {
    // Some files cannot seek to an exact time; starting over always works
    // for a file that can be read at all.
    status = avformat_seek_file(format_, -1, std::numeric_limits<std::int64_t>::min(), 0, 0, 0);
  }
  if (status < 0 && !untouched_) return std::unexpected(failure(status));
  if (decoder_ != nullptr) avcodec_flush_buffers(decoder_);
  untouched_ = false;
  return {};
}

std::expected<void, vxResult> MediaFile::seek_to_key_frame(std::int64_t target, std::int64_t start,
                                                           std::int64_t step) {
  // Each miss moves the next seek point back by at least `step`, which
  // doubles, so the start is reached after a few dozen tries at most; the
  // bound only guards against timestamps that make no sense.
  constexpr int kMaxTries = 48;
  std::int64_t at = target;
  for (int tries = 1;; ++tries) {
    const bool from_start = at <= start || tries >= kMaxTries;
    if (auto sought = seek(at, from_start); !sought) return sought;
    std::int64_t earliest = at;
    auto found = find_key_frame(target, from_start, earliest);
    if (!found) return std::unexpected(found.error());
    if (*found) return {};
    // No key frame at all: the decoder makes what it can of the stream.
    if (from_start) return seek(start, true);
    // A seek without an index may land anywhere up to the target, after the
    // point asked for: the next one goes back from wherever this one landed.
    if (__builtin_sub_overflow(std::min(at, earliest), step, &at)) at = std::numeric_limits<std::int64_t>::min();
    if (__builtin_mul_overflow(step, 2, &step)) step = std::numeric_limits<std::int64_t>::max();
  }
}

std::expected<bool, vxResult> MediaFile::find_key_frame(std::int64_t target, bool any_time, std::int64_t& earliest) {
  for (;;) {
    auto read = read_video_packet();
    if (!read || !*read) return read;
    const std::int64_t decoded = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
    const std::int64_t shown = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
    if (decoded != AV_NOPTS_VALUE) earliest = std::min(earliest, decoded);
    if ((packet_->flags & AV_PKT_FLAG_KEY) != 0) {
      if (any_time || shown == AV_NOPTS_VALUE || shown <= target) {
        packet_pending_ = true;
        return true;
      }
      av_packet_unref(packet_);
      return false;  // the frames shown up to the target lie before this key frame
    }
    av_packet_unref(packet_);
    // Later pictures are decoded later still: any key frame among them is
    // shown after the target.
    if (!any_time && decoded != AV_NOPTS_VALUE && decoded > target) return false;
  }
}

void MediaFile::start_without_references() {
  if (hevc_sets_ == nullptr || packet_->data == nullptr) return;
  auto rewritten = hevc_start_without_references({packet_->data, static_cast<std::size_t>(packet_->size)},
                                                 nal_length_size_, *hevc_sets_);
  if (!rewritten || rewritten->size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 64)) return;
  AVBufferRef* buffer = av_buffer_alloc(rewritten->size() + AV_INPUT_BUFFER_PADDING_SIZE);
  if (buffer == nullptr) return;
  std::memcpy(buffer->data, rewritten->data(), rewritten->size());
  std::memset(buffer->data + rewritten->size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
  av_buffer_unref(&packet_->buf);
  packet_->buf = buffer;
  packet_->data = buffer->data;
  packet_->size = static_cast<int>(rewritten->size());
}

bool MediaFile::is_unreferenced(std::span<const std::uint8_t> packet) const {
  if (decoder_->codec_id == AV_CODEC_ID_HEVC) {
    return is_unreferenced_hevc_picture(packet, nal_length_size_, hevc_highest_temporal_id_);
  }
  return decoder_->codec_id == AV_CODEC_ID_H264 && is_unreferenced_picture(packet, nal_length_size_);
}

std::expected<bool, vxResult> MediaFile::read_video_packet() {
  for (;;) {
    const int status = av_read_frame(format_, packet_);
    untouched_ = false;
    if (status < 0) {
      if (deadline_->passed()) return std::unexpected(vxErrorTimeout);
      return false;
    }
    if (packet_->stream_index == video_stream_) return true;
    av_packet_unref(packet_);
  }
}

std::expected<bool, vxResult> MediaFile::feed_decoder(std::int64_t wanted, std::int64_t last_needed,
                                                      std::int64_t nominal_duration) {
  if (drained_) return false;
  for (;;) {
    if (!packet_pending_) {
      auto read = read_video_packet();
      if (!read) return std::unexpected(read.error());
      if (!*read) {
        drained_ = true;  // end of file, or a read error: decode what we have
        avcodec_send_packet(decoder_, nullptr);
        return true;
      }
    }
    packet_pending_ = false;
    const std::int64_t duration = packet_->duration > 0 ? packet_->duration : nominal_duration;
    std::int64_t shown_until = 0;
    const bool timed = packet_->pts != AV_NOPTS_VALUE && !__builtin_add_overflow(packet_->pts, duration, &shown_until);
    const bool over_before = timed && shown_until <= wanted;
    const bool sends_key_frame = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    key_frame_sent_ = key_frame_sent_ || sends_key_frame;
    // Drain after the wanted picture only when decoding has started at a key
    // frame (a stream without key frames needs every packet for the decoder
    // to recover).
    const bool shows_wanted = timed && whole_frame_packets_ && key_frame_sent_ && packet_->pts <= last_needed &&
                              last_needed < shown_until;
    if (over_before && packet_->side_data_elems == 0 &&
        is_unreferenced({packet_->data, static_cast<std::size_t>(packet_->size)})) {
      // Never shown and never referred to: not even a decoding thread needs
      // to see it, which keeps all of them busy with pictures that count.
      // (Side data, such as new parameter sets, always reaches the decoder.)
      av_packet_unref(packet_);
      continue;
    }
    // Only where decoding starts: a CRA picture met later is decoded with
    // the pictures before it at hand, its RASL pictures too.
    if (nothing_sent_ && sends_key_frame) start_without_references();
    nothing_sent_ = false;
    decoder_->skip_frame = over_before ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    const int sent = avcodec_send_packet(decoder_, packet_);
    av_packet_unref(packet_);
    if (sent >= 0) ++packets_fed_;
    // A broken packet is skipped; the decoder recovers at the next one.
    if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
      return std::unexpected(vxErrorDecode);
    }
    if (sent >= 0 && shows_wanted) {
      // Pictures refer only to pictures before them in decoding order, so
      // nothing after this packet is needed: draining hands out the frames
      // still in the decoder's threads and reorder queue without decoding
      // any more.
      drained_ = true;
      avcodec_send_packet(decoder_, nullptr);
    }
    return true;
  }
}

std::expected<FramePtr, vxResult> MediaFile::frame_at(double seconds_from_start, Neighbours* neighbours) {
  if (video_stream_ < 0) return std::unexpected(vxErrorNoVideo);
  if (oversized_) return std::unexpected(vxErrorSize);
  scaled_from_.reset();
  if (single_picture_ != nullptr) {
    if (read_by_rows_) {
      // A picture read by rows is kept made as small as the snapshot
      // allows, by whole blocks of pixels, so that the scaling works on a
      // small picture and the full one is let go; read again when a later
      // snapshot needs more of it.
      const AVCodecParameters* codec = format_->streams[video_stream_]->codecpar;
      int factor = 1;
      while (size_check_ && factor < kMostBoxReduction &&
             size_check_((codec->width + factor) / (factor + 1), (codec->height + factor) / (factor + 1))) {
        ++factor;
      }
      if (factor != reduced_by_ && reduced_by_ != 1) {
        auto rows = codec->codec_id == AV_CODEC_ID_PNG ? decode_png(*input_, kMaxPicturePixels)
                                                       : decode_tiff(*input_, kMaxPicturePixels);
        if (!rows) return std::unexpected(vxErrorDecode);  // the file changed since it was opened
        single_picture_ = std::move(rows->frame);
        reduced_by_ = 1;
      }
      if (factor > 1 && reduced_by_ == 1) {
        if (box_reduce_in_place(*single_picture_, factor)) {
          reduced_by_ = factor;
        } else if (FramePtr smaller = box_reduce(*single_picture_, factor); smaller != nullptr) {
          single_picture_ = std::move(smaller);
          reduced_by_ = factor;
        }
      }
      if (reduced_by_ > 1) scaled_from_.emplace(codec->width, codec->height);
    }
    FramePtr picture(av_frame_clone(single_picture_.get()));  // the same pixels, for the caller to crop
    if (picture == nullptr) return std::unexpected(vxErrorDecode);
    return picture;
  }
  if (jpeg_photo_ && size_check_) {
    if (auto scaled = decode_jpeg_scaled(read_input(*input_), size_check_, kMaxPicturePixels)) {
      const AVCodecParameters* codec = format_->streams[video_stream_]->codecpar;
      if ((*scaled)->width != codec->width || (*scaled)->height != codec->height) {
        scaled_from_.emplace(codec->width, codec->height);
      }
      return std::move(*scaled);
    }
  }

  const AVStream* stream = format_->streams[video_stream_];
  const double base = av_q2d(stream->time_base);
  const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  // Without a target the first frame is wanted.
  bool has_target = !is_image_ && std::isfinite(seconds_from_start) && seconds_from_start >= 0.0 && base > 0.0;
  std::int64_t target = start;
  if (has_target) {
    const double ticks = seconds_from_start / base;
    const double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 4);
    if (__builtin_add_overflow(start, static_cast<std::int64_t>(std::min(ticks, limit)), &target)) {
      target = std::numeric_limits<std::int64_t>::max();
    }
  }
  const AVRational rate = av_guess_frame_rate(format_, const_cast<AVStream*>(stream), nullptr);
  const std::int64_t nominal_duration =
      rate.num > 0 && rate.den > 0 ? std::max<std::int64_t>(av_rescale_q(1, av_inv_q(rate), stream->time_base), 1) : 1;
  // Decoding starts at a key frame, or pictures that refer to ones before
  // the seek point come out damaged, or not at all.
  if (auto sought = seek_to_key_frame(target, start, nominal_duration); !sought) {
    return std::unexpected(sought.error());
  }
  // The decoder's threads follow the run of pictures from the key frame to
  // the wanted one.
  std::int64_t pictures = 1;
  if (has_target && packet_pending_ && packet_->pts != AV_NOPTS_VALUE && packet_->pts < target) {
    pictures = (target - packet_->pts) / nominal_duration + 1;
  } else if (has_target && !packet_pending_) {
    pictures = std::numeric_limits<std::int64_t>::max();  // no key frame: from the start
  }
  if (auto opened = open_decoder(pictures); !opened) return std::unexpected(opened.error());

  const std::int64_t wanted = has_target ? target : std::numeric_limits<std::int64_t>::min();
  // The picture shown at the start is the first one out of the decoder, as
  // the picture shown at the target is for a time: nothing decoded after
  // its packet is needed.
  const std::int64_t last_needed = has_target ? target : start;
  packets_fed_ = 0;
  // Only a stream that may hold interlaced pictures keeps the frame before
  // the wanted one.
  const bool keep_before = neighbours != nullptr && stream->codecpar->field_order != AV_FIELD_PROGRESSIVE;
  FramePtr before, candidate, chosen, after, damaged;
  std::int64_t decoded_pixels = 0;
  for (;;) {
    auto next = next_frame(wanted, last_needed, nominal_duration, decoded_pixels, damaged);
    if (!next) return std::unexpected(next.error());
    if (*next == nullptr) break;
    FramePtr frame = std::move(*next);
    const std::int64_t shown = frame->best_effort_timestamp;
    if (!has_target || shown == AV_NOPTS_VALUE) {
      chosen = std::move(frame);
      break;
    }
    if (shown > target) {
      if (candidate) {
        chosen = std::move(candidate);
        after = std::move(frame);
      } else {
        chosen = std::move(frame);
      }
      break;
    }
    const std::int64_t duration = frame->pkt_duration > 0 ? frame->pkt_duration : nominal_duration;
    std::int64_t before_target = 0;  // how long before the target this frame is shown
    if (keep_before) before = std::move(candidate);
    if (!__builtin_sub_overflow(target, shown, &before_target) && before_target < duration) {
      chosen = std::move(frame);
      break;
    }
    candidate = std::move(frame);  // shown before the target: the best so far
  }
  if (!chosen) {
    if (candidate) {
      chosen = std::move(candidate);  // past the end: the last frame
    } else if (damaged) {
      chosen = std::move(damaged);
    } else {
      return std::unexpected(vxErrorDecode);
    }
  }
  if (neighbours != nullptr && chosen->interlaced_frame != 0) {
    if (!after) {
      auto next = next_frame(wanted, last_needed, nominal_duration, decoded_pixels, damaged);
      if (next) after = std::move(*next);  // none at the end, or on a failure: the frame stands in
    }
    neighbours->before = std::move(before);
    neighbours->after = std::move(after);
  }
  return chosen;
}

std::expected<FramePtr, vxResult> MediaFile::next_frame(std::int64_t wanted, std::int64_t last_needed,
                                                        std::int64_t nominal_duration, std::int64_t& decoded_pixels,
                                                        FramePtr& damaged) {
  FramePtr frame(av_frame_alloc());
  if (frame == nullptr) return std::unexpected(vxErrorDecode);
  for (;;) {
    if (deadline_->passed()) return std::unexpected(vxErrorTimeout);
    const int status = avcodec_receive_frame(decoder_, frame.get());
    if (status == AVERROR(EAGAIN)) {
      auto fed = feed_decoder(wanted, last_needed, nominal_duration);
      if (!fed) return std::unexpected(fed.error());
      if (!*fed) return nullptr;
      continue;
    }
    if (status == AVERROR_EOF) return nullptr;
    if (status < 0) {
      if (status == AVERROR_INVALIDDATA) continue;  // a damaged frame; try the next
      return std::unexpected(vxErrorDecode);
    }
    decoded_pixels += static_cast<std::int64_t>(frame->width) * frame->height;
    if (decoded_pixels > kMaxDecodedPixels) return std::unexpected(vxErrorDecode);
    if ((frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
      // Refers to pictures from before where decoding started: only better
      // than nothing at all.
      damaged = std::move(frame);
      frame.reset(av_frame_alloc());
      if (frame == nullptr) return std::unexpected(vxErrorDecode);
      continue;
    }
    return frame;
  }
}

std::optional<bool> MediaFile::top_field_first() const noexcept {
  if (video_stream_ < 0) return std::nullopt;
  switch (format_->streams[video_stream_]->codecpar->field_order) {
    case AV_FIELD_TT: case AV_FIELD_BT: return true;   // named by the field shown first
    case AV_FIELD_BB: case AV_FIELD_TB: return false;
    default: return std::nullopt;
  }
}

const AVStream* MediaFile::picture_stream() const noexcept {
  return video_stream_ >= 0 ? format_->streams[video_stream_] : nullptr;
}

}  // namespace vxengine
