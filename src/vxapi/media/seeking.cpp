// Finding where decoding starts: the key frame at or before the time
// asked for, reached by seeking back as far as it takes.

#include <algorithm>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "vxapi/media/media_file.h"

namespace vxapi {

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

}  // namespace vxapi
