/*
 * Checks non_finite_field against one transformation that holds every variable kind. Each case
 * spoils one or two numbers and expects the name of the first non-finite field, or nothing when
 * the case changes nothing.
 */
#include "quorvel/connection/v1/handler.h"

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorvel::connection::v1::handler {
namespace {

namespace zd = zq::data;

// A transformation with a finite number in every float field and variable kind.
zd::Transformation every_kind() {
  zd::Transformation t;
  t.position = 0.5F;
  t.insets_top = 1;
  zd::Effect effect;
  effect.variables.push_back(zd::EffectVariable{"i", "", zd::EffectInt{1, 0, 0, 2}});
  effect.variables.push_back(zd::EffectVariable{"f", "", zd::EffectFloat{0.5F, 0, 0, 1}});
  // The default colour is engaged (Color{}), so the default_color.alpha case can write through the
  // optional.
  effect.variables.push_back(zd::EffectVariable{"c", "", zd::EffectColor{zd::Color{1, 0, 0, 1}, zd::Color{}}});
  effect.variables.push_back(zd::EffectVariable{"d", "", zd::EffectDouble{0.25, 0, 0, 1}});
  // Index 0 is an empty effect, so every variable path in the cases begins with effects[1].
  t.effects = {zd::Effect{}, effect};
  return t;
}

TEST(HandlerTest, TheFirstNonFiniteNumberOfATransformationIsNamed) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    std::function<void(zd::Transformation&)> spoil;
    std::optional<std::string> field;
  };
  // Reaches variable `index` of effects[1], where the variables are int, float, colour and double
  // at indices 0 to 3.
  const auto variable = [](zd::Transformation& t, int index) -> zd::EffectVariable::Type& {
    return t.effects[1].variables[static_cast<std::size_t>(index)].type;
  };
  const Case cases[] = {
      {[](zd::Transformation&) {}, std::nullopt},
      {[&](zd::Transformation& t) { t.position = kNaN; }, "position"},
      {[&](zd::Transformation& t) { t.insets_bottom = -kInf; }, "insets_bottom"},
      {[&](zd::Transformation& t) { std::get<zd::EffectFloat>(variable(t, 1)).max = kInf; },
       "effects[1].variables[1].max"},
      {[&](zd::Transformation& t) { std::get<zd::EffectColor>(variable(t, 2)).default_color->alpha = kNaN; },
       "effects[1].variables[2].default_color.alpha"},
      {[&](zd::Transformation& t) {
         std::get<zd::EffectDouble>(variable(t, 3)).value = std::numeric_limits<double>::quiet_NaN();
       },
       "effects[1].variables[3].value"},
      {[&](zd::Transformation& t) {
         // Both a top-level field and a variable are spoiled; the top-level field is named because
         // it is checked first.
         t.insets_left = kNaN;
         std::get<zd::EffectFloat>(variable(t, 1)).value = kNaN;
       },
       "insets_left"},
  };
  for (const Case& c : cases) {
    zd::Transformation t = every_kind();
    c.spoil(t);
    // On failure the expected name, or "none", is printed next to the actual result.
    EXPECT_EQ(non_finite_field(t), c.field) << c.field.value_or("none");
  }
}

}  // namespace
}  // namespace quorvel::connection::v1::handler
