/*
 * Turns a request's effect list into the renderer bridge's effects. convert_effects keeps the
 * enabled ones in order and hands each to convert_effect, which moves the text fields across and
 * passes every variable through convert_variable. That function dispatches on the variable's
 * alternative. Numeric kinds go through narrow and fill value, default, min and max, each in a
 * single slot. Colours fill four slots, and directions fill value and default only.
 */
#include "plaxen/effects.h"

#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

namespace plaxen {

namespace {

using plaxen::renderer_bridge::EffectSlot;

EffectSlot scalar(float value) { return {value, 0.0F, 0.0F, 0.0F}; }

// The nearest float; beyond the float range that is an infinity (a plain
// conversion of such a value is undefined).
float narrow(double value) {
  constexpr double kRoundsToInfinity = 0x1.ffffffp+127;  // halfway between FLT_MAX and the next power
  // Example: 1e300 is at or above this bound and becomes +infinity, while FLT_MAX itself stays
  // below it and converts unchanged.
  if (value >= kRoundsToInfinity) return std::numeric_limits<float>::infinity();
  if (value <= -kRoundsToInfinity) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// Both a missing colour and a missing default give an all-zero slot.
EffectSlot colour(const std::optional<zq::data::Color>& c) {
  return c ? EffectSlot{c->red, c->green, c->blue, c->alpha} : EffectSlot{};
}

}  // namespace

plaxen::renderer_bridge::EffectVariable convert_variable(zq::data::EffectVariable&& variable) {
  plaxen::renderer_bridge::EffectVariable out;
  out.name = std::move(variable.name);
  out.description = std::move(variable.description);
  std::visit(
      [&out](const auto& arm) {
        using Arm = std::decay_t<decltype(arm)>;
        if constexpr (std::is_same_v<Arm, zq::data::EffectInt>) {
          out.type = plaxen::renderer_bridge::kEffectInt;
        } else if constexpr (std::is_same_v<Arm, zq::data::EffectFloat>) {
          out.type = plaxen::renderer_bridge::kEffectFloat;
        } else if constexpr (std::is_same_v<Arm, zq::data::EffectDouble>) {
          out.type = plaxen::renderer_bridge::kEffectDouble;
        }
        if constexpr (std::is_same_v<Arm, zq::data::EffectInt> || std::is_same_v<Arm, zq::data::EffectFloat> ||
                      std::is_same_v<Arm, zq::data::EffectDouble>) {
          // An integer reaches narrow through its double parameter and is then rounded: 16777217
          // lies halfway between the floats 16777216 and 16777218 and becomes 16777216.
          out.value = scalar(narrow(arm.value));
          out.default_value = scalar(narrow(arm.default_value));
          out.min = scalar(narrow(arm.min));
          out.max = scalar(narrow(arm.max));
        } else if constexpr (std::is_same_v<Arm, zq::data::EffectColor>) {
          // Colour variables leave min and max at their default-constructed values.
          out.type = plaxen::renderer_bridge::kEffectColor;
          out.value = colour(arm.color);
          out.default_value = colour(arm.default_color);
        } else if constexpr (std::is_same_v<Arm, zq::data::EffectDirection>) {
          // Direction variables set no min or max either; the cast is a plain conversion to float.
          out.type = plaxen::renderer_bridge::kEffectDirection;
          out.value = scalar(static_cast<float>(arm.direction));
          out.default_value = scalar(static_cast<float>(arm.default_direction));
        }
      },
      variable.type);
  return out;
}

plaxen::renderer_bridge::Effect convert_effect(zq::data::Effect&& effect) {
  plaxen::renderer_bridge::Effect out;
  out.name = std::move(effect.name);
  out.render_id = std::move(effect.render_id);
  // A missing uuid becomes the empty string.
  out.uuid = effect.uuid ? std::move(effect.uuid->string) : std::string();
  out.behavior_description = std::move(effect.behavior_description);
  out.category = std::move(effect.category);
  // Disabled effects are filtered only one level up, so every variable of an effect is converted,
  // including one with no type.
  out.variables.reserve(effect.variables.size());
  for (zq::data::EffectVariable& variable : effect.variables) {
    out.variables.push_back(convert_variable(std::move(variable)));
  }
  return out;
}

std::vector<plaxen::renderer_bridge::Effect> convert_effects(std::vector<zq::data::Effect>&& effects) {
  std::vector<plaxen::renderer_bridge::Effect> out;
  for (zq::data::Effect& effect : effects) {
    if (effect.enabled) out.push_back(convert_effect(std::move(effect)));
  }
  // The vector now holds only disabled entries and moved-from ones, and clearing it leaves the
  // caller's list empty.
  effects.clear();
  return out;
}

}  // namespace plaxen
