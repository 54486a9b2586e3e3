/*
 * Tests of request.h: a request with no transformation gets the default renderer parameters, a
 * present transformation is carried over field by field even when every field is zero, and
 * flip_bits and alpha_code follow their code tables.
 */
#include "plaxen/request.h"

#include <gtest/gtest.h>

namespace plaxen {
namespace {

TEST(RenderRequest, WithoutTransformationUsesTheDefault) {
  // The third member is the optional transformation; std::nullopt is the one case in which
  // default_transformation is used.
  proto::Request request{"/m/clip.mp4", "/t/out.jpg", std::nullopt};
  const RenderRequest expected{.input = "/m/clip.mp4", .effects = {}, .insets_left = 0, .insets_top = 0,
                               .insets_right = 0, .insets_bottom = 0, .position = -1.0F, .width = 1920,
                               .height = 1080, .rotation = 0, .use_default_native_rotation = true, .flip = 0,
                               .alpha = 0, .png = false};
  EXPECT_EQ(render_request(request), expected);
}

TEST(RenderRequest, PresentTransformationIsUsedAsReceived) {
  // An all-zero Transformation still counts as present: width and height stay 0, position stays 0
  // rather than -1, alpha_type 0 falls to code 2, and the media's own rotation is not used.
  proto::Request request{"in", "out", zq::data::Transformation{}};
  const RenderRequest all_default = render_request(request);
  EXPECT_EQ(all_default.width, 0U);
  EXPECT_EQ(all_default.height, 0U);
  EXPECT_EQ(all_default.alpha, 2);
  EXPECT_FALSE(all_default.use_default_native_rotation);
  EXPECT_EQ(all_default.position, 0.0F);

  zq::data::Transformation& t = *request.transformation;
  t.position = 3.5F;
  t.rotation = 270;
  t.width = 640;
  t.height = 360;
  t.insets_top = 1;
  t.insets_left = 2;
  t.insets_right = 3;
  t.insets_bottom = 4;
  t.flip_vertically = true;
  t.alpha_type = 2;
  // Two effects, the first left as constructed and the second enabled and named; only "kept" is
  // expected to reach the renderer.
  t.effects.resize(2);
  t.effects[1].enabled = true;
  t.effects[1].name = "kept";
  const RenderRequest out = render_request(request);
  EXPECT_EQ(out.position, 3.5F);
  EXPECT_EQ(out.rotation, 270);
  EXPECT_EQ(out.width, 640U);
  EXPECT_EQ(out.height, 360U);
  EXPECT_EQ(out.insets_top, 1.0F);
  EXPECT_EQ(out.insets_left, 2.0F);
  EXPECT_EQ(out.insets_right, 3.0F);
  EXPECT_EQ(out.insets_bottom, 4.0F);
  // flip_vertically alone gives flip_bits(false, true) = 2, and alpha_type 2 (premultiplied) gives
  // code 1.
  EXPECT_EQ(out.flip, 2);
  EXPECT_EQ(out.alpha, 1);
  ASSERT_EQ(out.effects.size(), 1U);
  EXPECT_EQ(out.effects[0].name, "kept");
}

TEST(RenderRequest, FlipBits) {
  EXPECT_EQ(flip_bits(false, false), 0);
  EXPECT_EQ(flip_bits(true, false), 1);
  EXPECT_EQ(flip_bits(false, true), 2);
  EXPECT_EQ(flip_bits(true, true), 3);
}

TEST(RenderRequest, AlphaCodes) {
  // Only 1 and 2 have codes of their own; 0, 7 and -1 all fall to 2.
  const std::pair<std::int32_t, std::uint8_t> cases[] = {{1, 0}, {2, 1}, {0, 2}, {7, 2}, {-1, 2}};
  for (auto [type, code] : cases) EXPECT_EQ(alpha_code(type), code) << type;
}

TEST(MediaInfo, CopiesEveryFieldAndTheInput) {
  const plaxen::renderer_bridge::MediaProperties p{1920, 1080, 25.0F, 10.0F, 2, "h264", "a", "t", 90, 3, true, false};
  // MediaInfo starts with the input path, followed by the properties' values.
  const proto::MediaInfo expected{"/m/clip.mp4", 1920, 1080, 25.0F, 10.0F, 2, "h264", "a", "t", 90, 3, false, true};
  EXPECT_EQ(media_info(p, "/m/clip.mp4"), expected);
}

}  // namespace
}  // namespace plaxen
