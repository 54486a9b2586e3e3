/*
 * Tests the effect conversion. One table runs convert_variable over every kind of variable and
 * compares the type code, name, description and all four slot groups. A second test checks that
 * convert_effects drops disabled effects, keeps the order and the text fields of the rest, keeps
 * untyped variables, and returns nothing for an empty list.
 */
#include "plaxen/effects.h"

#include <limits>

#include <gtest/gtest.h>

namespace plaxen {
namespace {

using plaxen::renderer_bridge::EffectSlot;

// Every variable gets the same name and description, so only the type differs between cases.
zq::data::EffectVariable variable(zq::data::EffectVariable::Type type) {
  return zq::data::EffectVariable{"n", "d", std::move(type)};
}

TEST(ConvertVariable, EveryKind) {
  struct Case {
    const char* what;
    zq::data::EffectVariable::Type type;
    std::uint8_t code;
    EffectSlot value, default_value, min, max;
  };
  const zq::data::Color red{1.0F, 0.0F, 0.0F, 0.5F};
  // The int case shows the rounding: 16777217 is no float, and as a tie it rounds to 16777216, the
  // neighbour with the even mantissa. The double case's 1e300 overflows to infinity. Direction and
  // colour expect empty min and max, and a variable with no type expects code 0 and all slots
  // zero.
  const Case cases[] = {
      {"int", zq::data::EffectInt{16777217, -3, -10, 10}, 0, {16777216.0F}, {-3.0F}, {-10.0F}, {10.0F}},
      {"float", zq::data::EffectFloat{0.25F, 1.5F, -1.0F, 2.0F}, 1, {0.25F}, {1.5F}, {-1.0F}, {2.0F}},
      {"colour", zq::data::EffectColor{red, std::nullopt}, 2, {1.0F, 0.0F, 0.0F, 0.5F}, {}, {}, {}},
      {"default colour only", zq::data::EffectColor{std::nullopt, red}, 2, {}, {1.0F, 0.0F, 0.0F, 0.5F}, {}, {}},
      {"direction", zq::data::EffectDirection{16, 256, 511}, 3, {16.0F}, {256.0F}, {}, {}},
      {"double", zq::data::EffectDouble{0.1, 1e300, -0.5, 2.0}, 4, {0.1F}, {std::numeric_limits<float>::infinity()},
       {-0.5F}, {2.0F}},
      {"no type", std::monostate{}, 0, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const plaxen::renderer_bridge::EffectVariable out = convert_variable(variable(c.type));
    EXPECT_EQ(out.name, "n") << c.what;
    EXPECT_EQ(out.description, "d") << c.what;
    // These text fields are never set by convert_variable, so they must come back empty.
    EXPECT_TRUE(out.second_text.empty() && out.fourth_text.empty()) << c.what;
    EXPECT_EQ(out.type, c.code) << c.what;
    EXPECT_EQ(out.value, c.value) << c.what;
    EXPECT_EQ(out.default_value, c.default_value) << c.what;
    EXPECT_EQ(out.min, c.min) << c.what;
    EXPECT_EQ(out.max, c.max) << c.what;
  }
}

TEST(ConvertEffects, KeepsEnabledEffectsInOrder) {
  auto effect = [](std::string name, bool enabled, std::optional<std::string> uuid) {
    zq::data::Effect e;
    e.name = std::move(name);
    e.enabled = enabled;
    if (uuid) e.uuid = zq::data::Uuid{*uuid};
    e.render_id = "r";
    e.behavior_description = "b";
    e.category = "c";
    return e;
  };
  std::vector<zq::data::Effect> effects{effect("first", true, "not-checked"), effect("off", false, "x"),
                                        effect("second", true, std::nullopt)};
  // Only the last effect carries variables, one of them untyped, to show that conversion keeps it.
  effects[2].variables = {variable(zq::data::EffectInt{1, 0, 0, 0}), variable(std::monostate{})};

  const std::vector<plaxen::renderer_bridge::Effect> out = convert_effects(std::move(effects));
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].name, "first");
  EXPECT_EQ(out[0].uuid, "not-checked");
  EXPECT_EQ(out[0].render_id, "r");
  EXPECT_EQ(out[0].behavior_description, "b");
  EXPECT_EQ(out[0].category, "c");
  EXPECT_EQ(out[1].name, "second");
  EXPECT_EQ(out[1].uuid, "");
  ASSERT_EQ(out[1].variables.size(), 2U);  // no variable is dropped
  EXPECT_EQ(out[1].variables[0].value[0], 1.0F);
  // An empty temporary list converts to an empty result.
  EXPECT_TRUE(convert_effects({}).empty());
}

}  // namespace
}  // namespace plaxen
