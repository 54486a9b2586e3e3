#include "vxapi/media/decoder_threads.h"

#include <algorithm>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "vxapi/cores.h"

namespace vxapi {

namespace {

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

}  // namespace

void set_decoder_threads(AVCodecContext& decoder, const AVCodecParameters& codec, std::int64_t pictures_to_decode,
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

}  // namespace vxapi
