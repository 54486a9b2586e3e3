// How many threads a video decoder runs, and of which kind, for a run of
// pictures from a key frame to the one a snapshot shows. The threads come
// out of decoding_threads() (cores.h), the share of the machine the engine
// may keep busy.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vxapi {

// Sets `decoder`'s thread count and type (before it is opened) for
// `pictures_to_decode` pictures of a stream described by `codec`;
// `wavefronts`: an HEVC stream whose rows can be decoded side by side.
void set_decoder_threads(AVCodecContext& decoder, const AVCodecParameters& codec, std::int64_t pictures_to_decode,
                         bool wavefronts);

}  // namespace vxapi
