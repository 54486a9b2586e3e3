/*
 * Checks both directions of the conversions, mostly with the clock fixed at 1'600'000'000 s. It
 * covers a transformation message surviving a trip through the record, the alpha and flip tables,
 * position narrowing to the nearest float, refusal of non-finite numbers and of a pre-epoch clock,
 * and Asset metadata to and from MediaInfo.
 */
#include "quorvel/model/conversions.h"

#include <limits>

#include <gtest/gtest.h>

namespace quorvel::model {
namespace {

std::chrono::system_clock::time_point fixed_time() noexcept {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'600'000'000));
}
std::chrono::system_clock::time_point before_epoch() noexcept {
  return std::chrono::system_clock::time_point(-std::chrono::seconds(1));
}

// Every field differs from its default, so a round trip that drops a field fails the comparison.
zq::data::Transformation message() {
  zq::data::Transformation m;
  zq::data::Effect disabled;
  disabled.name = "off";
  // An Int-arm variable inside an effect, so the effects list must come back element for element.
  disabled.variables.push_back({"v", "", zq::data::EffectInt{1, 2, 3, 4}});
  m.effects = {disabled};
  m.position = 0.1f;
  m.rotation = 90;
  m.width = 640;
  m.height = 360;
  m.insets_top = 1;
  m.insets_left = 2;
  m.insets_right = 3;
  m.insets_bottom = 4;
  m.flip_horizontally = true;
  m.flip_vertically = true;
  m.alpha_type = 2;
  m.use_default_native_rotation = true;
  return m;
}

TEST(Conversions, TransformationFromMessageAndBackIsTheSameMessage) {
  ScopedClock clock(fixed_time);
  const auto t = transformation_from_message(message());
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->key.is_nil());
  EXPECT_EQ(t->effects, message().effects);
  // The float widens to double exactly, so the record holds 0.1f's value, not 0.1.
  EXPECT_EQ(t->position, static_cast<double>(0.1f));
  EXPECT_EQ(t->flip_mode.bits, 3u);
  EXPECT_EQ(to_string(t->flip_mode), "Vertical | Horizontal");
  EXPECT_EQ(t->alpha_type, AlphaType::Premultiplied);
  EXPECT_EQ(t->insets_right, 3.0f);
  EXPECT_EQ(t->date_created, 1'600'000'000u);
  EXPECT_EQ(t->date_modified, 1'600'000'000u);
  EXPECT_EQ(t->date_last_accessed, 1'600'000'000u);
  // The key and dates exist only in the record, so they play no part in this comparison.
  EXPECT_EQ(to_message(*t), message());
}

TEST(Conversions, AlphaTypeAndFlipMapping) {
  ScopedClock clock(fixed_time);
  const std::pair<std::int32_t, AlphaType> alpha_cases[] = {
      {0, AlphaType::Disabled}, {1, AlphaType::Straight}, {2, AlphaType::Premultiplied},
      {7, AlphaType::Disabled}, {-1, AlphaType::Disabled},
  };
  for (const auto& [in, out] : alpha_cases) {
    zq::data::Transformation m;
    m.alpha_type = in;
    const auto t = transformation_from_message(m);
    EXPECT_EQ(t->alpha_type, out) << in;
    // 1 and 2 come back unchanged; every other input becomes Disabled and goes out as 0.
    EXPECT_EQ(to_message(*t).alpha_type, in == 1 || in == 2 ? in : 0) << in;
  }
  const std::tuple<bool, bool, std::uint32_t> flip_cases[] = {
      {false, false, 0}, {true, false, 1}, {false, true, 2}, {true, true, 3}};
  for (const auto& [vertical, horizontal, bits] : flip_cases) {
    zq::data::Transformation m;
    m.flip_vertically = vertical;
    m.flip_horizontally = horizontal;
    EXPECT_EQ(transformation_from_message(m)->flip_mode.bits, bits);
  }
  Transformation t;
  t.flip_mode.bits = 4;
  EXPECT_FALSE(to_message(t).flip_vertically);
  EXPECT_FALSE(to_message(t).flip_horizontally);
  // Bit 1 is set and bit 0 is clear, so only the horizontal flag goes out.
  t.flip_mode.bits = 0xFFFFFFFE;
  EXPECT_TRUE(to_message(t).flip_horizontally);
  EXPECT_FALSE(to_message(t).flip_vertically);
}

TEST(Conversions, PositionNarrowsToNearestFloat) {
  Transformation t;
  t.position = 0.1;  // no exact f32 value
  EXPECT_EQ(to_message(t).position, 0.1f);
  t.position = 1.0 + 1e-12;
  EXPECT_EQ(to_message(t).position, 1.0f);
  // Rounds down to the largest float rather than overflowing.
  t.position = 0x1.fffffefffffffp127;  // just below halfway past the largest float
  EXPECT_EQ(to_message(t).position, std::numeric_limits<float>::max());
  // Exactly halfway between the largest float and 2^128; rounding to nearest even overflows to
  // negative infinity.
  t.position = -0x1.ffffffp127;
  EXPECT_EQ(to_message(t).position, -std::numeric_limits<float>::infinity());
}

TEST(Conversions, TransformationFromMessageFailsWithTheClockOrOnNonFiniteNumbers) {
  {
    // The message is finite, so the only possible failure is the clock.
    ScopedClock clock(before_epoch);
    const auto t = transformation_from_message(message());
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), "Time went backwards");
  }
  ScopedClock clock(fixed_time);
  zq::data::Transformation m = message();
  m.insets_left = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(transformation_from_message(m).error().kind, ConversionError::Kind::NonFiniteNumber);
  m = message();
  // An infinity nested in an effect variable is refused, just like one in the transformation's own
  // fields.
  m.effects[0].variables[0].type = zq::data::EffectFloat{0, 0, 0, std::numeric_limits<float>::infinity()};
  EXPECT_EQ(transformation_from_message(m).error().message(), "transformation contains a non-finite number");
}

TEST(Conversions, AssetWithoutMetadataGivesZerosAndHardwareDecodeTrue) {
  Asset a;
  // 0xFF cannot start a UTF-8 sequence.
  a.url = "/media/a\xff.mov";
  const auto info = asset_media_info(a);
  // The bad byte comes out as the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(info.url, "/media/a\xef\xbf\xbd.mov");
  EXPECT_EQ(info.width, 0u);
  EXPECT_EQ(info.fps, 0.0f);
  EXPECT_EQ(info.codec, "");
  EXPECT_EQ(info.content_type, 0);
  EXPECT_FALSE(info.has_alpha_channel);
  EXPECT_TRUE(info.supports_hw_decode);
}

TEST(Conversions, MediaInfoSetsEveryMetadataFieldAndBack) {
  Asset a;
  a.key = Uuid::new_v4();
  a.date_triggered = 9;
  a.date_created = 1;
  a.date_modified = 2;
  a.date_last_accessed = 3;
  // Zero sizes, an empty codec and content type 1 (Audio); the update must still make each of them
  // present.
  plaxen::proto::MediaInfo info{"/m/b.wav", 0, 0, 0.0f, 12.5f, 2, "", "artist", "title", 0, 1, false, false};
  const Asset before = a;
  update_from_media_info(a, plaxen::proto::MediaInfo(info));
  EXPECT_EQ(a.url, "/m/b.wav");
  EXPECT_EQ(a.width, 0u);
  EXPECT_EQ(a.codec_type, "");  // present and empty, not absent
  EXPECT_EQ(a.duration, 12.5f);
  EXPECT_EQ(a.media_type, MediaType::Audio);
  EXPECT_EQ(a.supports_hw_decode, false);
  EXPECT_EQ(a.has_alpha, false);
  EXPECT_EQ(a.key, before.key);
  EXPECT_EQ(a.date_triggered, 9u);
  EXPECT_EQ(a.date_modified, 2u);
  // All fields are now present, so converting back reproduces the message exactly, including the
  // false hardware decode.
  EXPECT_EQ(asset_media_info(a), info);

  // Both lie outside 0..3.
  for (std::int32_t content_type : {4, -1}) {
    info.content_type = content_type;
    update_from_media_info(a, plaxen::proto::MediaInfo(info));
    EXPECT_EQ(a.media_type, MediaType::Unknown) << content_type;
  }
}

}  // namespace
}  // namespace quorvel::model
