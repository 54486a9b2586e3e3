// A video stream described from its own headers, where they say all that
// FFmpeg's stream probe would otherwise decode a first picture to learn
// (H.264 with its sequence header, ProRes 4:2:2). A first picture of a
// heavy 1080p clip costs more than a snapshot.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

namespace vxapi {

// Fills in, from the stream's own headers, the picture format, and for
// H.264 the pixel shape and chroma siting. The probe then reads the
// stream's first packets without decoding them. False, and nothing changed,
// where the headers do not say all of it, or say something the decoder
// might answer otherwise (cropping at the top or left, field coding, a size
// that differs from the container's): those streams get the full probe.
// `options` are the probe's options for this stream.
bool describe_from_headers(AVStream& stream, AVDictionary*& options);

}  // namespace vxapi
