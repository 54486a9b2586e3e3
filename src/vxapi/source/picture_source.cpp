/*
 * Frees frames held by FramePtr through av_frame_free.
 */
#include "vxapi/source/picture_source.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace vxapi {

void FrameDeleter::operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }

}  // namespace vxapi
