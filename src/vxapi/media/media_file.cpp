#include "vxapi/media/media_file.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include "vxapi/bitstream/hevc_slice.h"
#include "vxapi/media/picture_pool.h"
#include "vxapi/media/stream_description.h"
#include "vxapi/media/tag_text.h"
#include "vxapi/stills/exif.h"

namespace vxapi {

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

}  // namespace vxapi
