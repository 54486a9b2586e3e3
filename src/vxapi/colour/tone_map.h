// HDR to SDR: the tone curve of ITU-R BT.2390 (its EETF) and the encoding of
// linear light into the 8-bit BGRA of a snapshot.
//
// HDR pictures arrive in linear light scaled so that 1.0 is SDR white (203
// cd/m2, ITU-R BT.2408). Everything up to the curve's knee is kept as it is,
// so skin, greys and diffuse colours look as in the SDR grade of the same
// scene; brighter light is rolled off smoothly (a Hermite spline in the PQ
// domain) so that the source's peak just reaches SDR white. The curve is
// applied to the brightest of the three channels and the pixel scaled by the
// same factor, which keeps its hue and saturation. The source's peak is the
// stream's content light level (MaxCLL) when it has one, else its mastering
// display's peak, else 1000 cd/m2; HLG is shown as on a 1000 cd/m2 display.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVFrame;
struct AVStream;

namespace vxapi {

// SMPTE ST 2084 (PQ): cd/m2 to the signal in [0, 1], and back.
double pq_from_nits(double nits);
double nits_from_pq(double signal);

// The peak luminance the source was made for, cd/m2: MaxCLL, else the
// mastering display's peak, else 1000; from the frame's side data, else
// the stream's. Never below SDR white.
double source_peak_nits(AVColorTransferCharacteristic transfer, const AVFrame& frame, const AVStream* stream);

// BT.2390's EETF from a source peak to SDR white, as the factor by which a
// pixel whose brightest channel is `brightest` (linear, 1.0 = SDR white) is
// scaled. Tabulated: one division and a table look-up per pixel.
class ToneCurve {
 public:
  explicit ToneCurve(double source_peak_nits);

  // The curve itself on linear light (1.0 = SDR white), for tests.
  static double map(double linear, double source_peak_nits);

  float scale(float brightest) const noexcept;
  // Where the curve leaves the straight line, linear.
  float knee() const noexcept { return knee_; }

 private:
  float knee_ = 1.0F;
  float peak_ = 1.0F;  // source peak, linear
  float step_ = 1.0F;  // linear light per table entry above the knee
  std::vector<float> mapped_;  // the curve's value at the knee + i * step_
};

// Linear light in BT.709 primaries (planar float RGB, 1.0 = SDR white) into
// BGRA: tone-mapped by `curve` when there is one, out-of-gamut and
// overbright parts clipped, then encoded for a display of gamma 2.4 (the
// inverse of BT.1886, as BT.709 video is shown). Rows of `bgra` are `stride`
// bytes apart.
void encode_sdr(const AVFrame& linear, const ToneCurve* curve, std::uint8_t* bgra, std::ptrdiff_t stride);

}  // namespace vxapi
