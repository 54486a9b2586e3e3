/*
 * Maps HDR linear light down to SDR and encodes it into 8-bit BGRA. source_peak_nits picks the
 * source peak from frame or stream metadata; ToneCurve builds a table of the BT.2390 curve above
 * its knee from that peak; encode_sdr then scales each pixel by the curve's factor for its
 * brightest channel and encodes it through a shared gamma table. The PQ conversions tie them
 * together: the curve is shaped in the PQ domain and sampled back in linear light.
 */
#include "vxapi/colour/tone_map.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "vxapi/colour/colour.h"

namespace vxapi {

namespace {

// SMPTE ST 2084.
constexpr double kM1 = 2610.0 / 16384.0;
constexpr double kM2 = 2523.0 / 4096.0 * 128.0;
constexpr double kC1 = 3424.0 / 4096.0;
constexpr double kC2 = 2413.0 / 4096.0 * 32.0;
constexpr double kC3 = 2392.0 / 4096.0 * 32.0;
// Inputs above this many nits are clamped to full signal in pq_from_nits.
constexpr double kPqPeakNits = 10000.0;

// The peak of an HLG picture on its reference display, and of a PQ picture
// that does not say.
constexpr double kDefaultPeakNits = 1000.0;

// Table samples spread evenly in linear light from the knee to the source peak.
constexpr int kCurveEntries = 1024;

// sqrt(v) in 1/4095 steps to v^(1/2.4) in 8 bits: fine near black, where
// the curve is steep, and well inside half a code everywhere.
constexpr int kEncodeEntries = 4096;

// Entry i stands for sqrt(v) = i / 4095 and holds 255 * v^(1/2.4), that is 255 * root^(2/2.4); i =
// 2048 gives about 0.561 * 255, rounded to 143.
const std::array<std::uint8_t, kEncodeEntries>& encode_table() {
  // Built once on first call; a function-local static initialises thread-safely.
  static const std::array<std::uint8_t, kEncodeEntries> table = [] {
    std::array<std::uint8_t, kEncodeEntries> t{};
    for (int i = 0; i < kEncodeEntries; ++i) {
      const double root = static_cast<double>(i) / (kEncodeEntries - 1);
      t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::lround(255.0 * std::pow(root, 2.0 / 2.4)));
    }
    return t;
  }();
  return table;
}

// Zero means neither source gives a positive peak, which the caller treats as "not stated".
double content_peak(const AVContentLightMetadata* light, const AVMasteringDisplayMetadata* mastering) {
  if (light != nullptr && light->MaxCLL > 0) return light->MaxCLL;
  if (mastering != nullptr && mastering->has_luminance && mastering->max_luminance.den != 0) {
    const double peak = av_q2d(mastering->max_luminance);
    if (peak > 0) return peak;
  }
  return 0.0;
}

}  // namespace

double pq_from_nits(double nits) {
  // Input is clamped to [0, 10000] nits, so 10000 nits and beyond both give signal 1.0.
  const double y = std::pow(std::clamp(nits / kPqPeakNits, 0.0, 1.0), kM1);
  return std::pow((kC1 + kC2 * y) / (1.0 + kC3 * y), kM2);
}

double nits_from_pq(double signal) {
  const double e = std::pow(std::clamp(signal, 0.0, 1.0), 1.0 / kM2);
  // max(e - kC1, 0) keeps signals below the curve's floor at 0 nits rather than negative.
  return kPqPeakNits * std::pow(std::max(e - kC1, 0.0) / (kC2 - kC3 * e), 1.0 / kM1);
}

double source_peak_nits(AVColorTransferCharacteristic transfer, const AVFrame& frame, const AVStream* stream) {
  double peak = 0.0;
  // Only PQ reads metadata; HLG and any other transfer go straight to the default peak.
  if (transfer == AVCOL_TRC_SMPTE2084) {
    const AVFrameSideData* light = av_frame_get_side_data(&frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    const AVFrameSideData* mastering = av_frame_get_side_data(&frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    peak = content_peak(light != nullptr ? reinterpret_cast<const AVContentLightMetadata*>(light->data) : nullptr,
                        mastering != nullptr ? reinterpret_cast<const AVMasteringDisplayMetadata*>(mastering->data)
                                             : nullptr);
    // Stream side data is consulted only when the frame gave no positive peak, and each block is
    // used only if at least as large as its struct.
    if (peak <= 0 && stream != nullptr) {
      std::size_t light_size = 0, mastering_size = 0;
      const std::uint8_t* stream_light = av_stream_get_side_data(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &light_size);
      const std::uint8_t* stream_mastering =
          av_stream_get_side_data(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &mastering_size);
      peak = content_peak(light_size >= sizeof(AVContentLightMetadata)
                              ? reinterpret_cast<const AVContentLightMetadata*>(stream_light)
                              : nullptr,
                          mastering_size >= sizeof(AVMasteringDisplayMetadata)
                              ? reinterpret_cast<const AVMasteringDisplayMetadata*>(stream_mastering)
                              : nullptr);
    }
  }
  // Written as !(peak > 0) so a NaN peak also falls back to the default.
  if (!(peak > 0)) peak = kDefaultPeakNits;
  // A MaxCLL of 100 is raised to SDR white, and one of 4000 is kept as it is.
  return std::clamp(peak, kSdrWhiteNits, kPqPeakNits);
}

double ToneCurve::map(double linear, double source_peak_nits) {
  // BT.2390 EETF, with both black levels at 0 cd/m2, in the PQ domain
  // normalised to the source's peak.
  const double source_peak = pq_from_nits(source_peak_nits);
  // PQ signal of SDR white as a fraction of the source peak's PQ signal; below 1 whenever the
  // source is brighter than SDR white.
  const double target = pq_from_nits(kSdrWhiteNits) / source_peak;  // maxLum
  if (!(linear > 0)) return 0.0;
  if (target >= 1.0) return std::min(linear, 1.0);  // the source fits: only clip
  // Hermite spline starts here; at t = 1 it yields exactly target, so the source peak lands on SDR
  // white, and at t = 0 it yields knee with slope 1, joining the straight part smoothly.
  const double knee = 1.5 * target - 0.5;             // KS
  // Values brighter than the source peak are treated as the peak.
  const double e1 = std::min(pq_from_nits(linear * kSdrWhiteNits) / source_peak, 1.0);
  double e2 = e1;
  if (e1 >= knee) {
    const double t = (e1 - knee) / (1.0 - knee);
    const double t2 = t * t, t3 = t2 * t;
    e2 = (2 * t3 - 3 * t2 + 1) * knee + (t3 - 2 * t2 + t) * (1.0 - knee) + (-2 * t3 + 3 * t2) * target;
  }
  // Back to nits and then to linear light where 1.0 is SDR white.
  return nits_from_pq(e2 * source_peak) / kSdrWhiteNits;
}

ToneCurve::ToneCurve(double source_peak_nits) {
  const double source_peak = pq_from_nits(source_peak_nits);
  const double target = pq_from_nits(kSdrWhiteNits) / source_peak;
  peak_ = static_cast<float>(source_peak_nits / kSdrWhiteNits);
  // Source no brighter than SDR white: mapped_ stays empty, so scale only clips values above 1.
  if (target >= 1.0) {
    knee_ = 1.0F;
    return;
  }
  // Same knee as in map, but turned back into linear light so scale can compare it with pixel
  // values directly.
  knee_ = static_cast<float>(nits_from_pq((1.5 * target - 0.5) * source_peak) / kSdrWhiteNits);
  step_ = (peak_ - knee_) / (kCurveEntries - 1);
  mapped_.resize(kCurveEntries);
  for (int i = 0; i < kCurveEntries; ++i) {
    mapped_[static_cast<std::size_t>(i)] = static_cast<float>(map(knee_ + step_ * static_cast<float>(i),
                                                                  source_peak_nits));
  }
}

float ToneCurve::scale(float brightest) const noexcept {
  if (!(brightest > knee_)) return 1.0F;
  // An empty table also lands here, so a knee of 1 with no table turns every value above 1 into
  // exactly 1.
  if (brightest >= peak_ || mapped_.empty()) return 1.0F / brightest;  // the peak and beyond: SDR white
  const float at = (brightest - knee_) / step_;
  // Capped at size - 2 so i + 1 stays in the table even when rounding puts `at` on the last entry.
  const auto i = std::min(static_cast<std::size_t>(at), mapped_.size() - 2);
  const float fraction = at - static_cast<float>(i);
  // Linear interpolation between neighbouring entries, divided by brightest to turn the mapped
  // value into a factor for all three channels.
  return (mapped_[i] + (mapped_[i + 1] - mapped_[i]) * fraction) / brightest;
}

void encode_sdr(const AVFrame& linear, const ToneCurve* curve, std::uint8_t* bgra, std::ptrdiff_t stride) {
  const auto& table = encode_table();
  constexpr float kTop = kEncodeEntries - 1;
  const auto encode = [&](float value) {
    if (!(value > 0.0F)) return table.front();  // NaN too
    if (value >= 1.0F) return table.back();
    // Rounds sqrt(value) * 4095 to the nearest index; value 0.25 gives sqrt 0.5, index 2048, code
    // 143.
    return table[static_cast<std::size_t>(std::sqrt(value) * kTop + 0.5F)];
  };
  for (int y = 0; y < linear.height; ++y) {
    // Planar float RGB is stored green, blue, red.
    const auto* g = reinterpret_cast<const float*>(linear.data[0] + static_cast<std::ptrdiff_t>(y) * linear.linesize[0]);
    const auto* b = reinterpret_cast<const float*>(linear.data[1] + static_cast<std::ptrdiff_t>(y) * linear.linesize[1]);
    const auto* r = reinterpret_cast<const float*>(linear.data[2] + static_cast<std::ptrdiff_t>(y) * linear.linesize[2]);
    std::uint8_t* out = bgra + y * stride;
    for (int x = 0; x < linear.width; ++x) {
      // One factor per pixel from its brightest channel keeps the ratios between channels.
      const float factor = curve != nullptr ? curve->scale(std::max({r[x], g[x], b[x]})) : 1.0F;
      out[4 * x] = encode(b[x] * factor);
      out[4 * x + 1] = encode(g[x] * factor);
      out[4 * x + 2] = encode(r[x] * factor);
      // Output is always opaque.
      out[4 * x + 3] = 255;
    }
  }
}

}  // namespace vxapi
