#include "vxapi/media/stream_description.h"

#include "vxapi/bitstream/h264_sequence.h"

namespace vxapi {

namespace {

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

}  // namespace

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

}  // namespace vxapi
