// Decoding a media file's pictures: the one picture of a single-picture
// file, decoded as it is opened, and the run of pictures from a key frame
// to the frame shown at a given time.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "vxapi/bitstream/h264_packet.h"
#include "vxapi/bitstream/hevc_slice.h"
#include "vxapi/media/decoder_threads.h"
#include "vxapi/source/input.h"
#include "vxapi/media/media_file.h"
#include "vxapi/media/picture_pool.h"
#include "vxapi/stills/jpeg_picture.h"
#include "vxapi/stills/row_picture.h"

namespace vxapi {

namespace {

// The most a picture read by rows is made smaller before the scaling.
constexpr int kMostBoxReduction = 16;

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
  set_decoder_threads(*decoder_, *stream->codecpar, pictures_to_decode,
                      hevc_sets_ != nullptr && hevc_sets_->wavefronts());
  // Hand out every picture, with those the decoder could not rebuild
  // flagged: otherwise, after a key frame that opens a group of pictures
  // whose first B-frames refer to the group before, H.264 holds back sound
  // pictures too, and the frame at the end of such a group never comes out.
  decoder_->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
  // Frame threads allocate their pictures through FFmpeg's own pool: with a
  // callback of ours they waited on each other, and a run past a key frame
  // took twice as long.
  if (PicturePool::suits(stream->codecpar->codec_id) && (codec->capabilities & AV_CODEC_CAP_DR1) != 0 &&
      (decoder_->thread_count <= 1 || (decoder_->thread_type & FF_THREAD_FRAME) == 0)) {
    picture_pool_ = std::make_unique<PicturePool>();
    picture_pool_->serve(*decoder_);
  }
  if (avcodec_open2(decoder_, codec, nullptr) < 0) return std::unexpected(vxErrorDecode);
  return {};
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

}  // namespace vxapi
