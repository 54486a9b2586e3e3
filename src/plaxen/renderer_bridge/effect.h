// Effects as the generator hands them to the renderer: enabled effects only,
// every variable reduced to a type code and four slots of four floats.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace plaxen::renderer_bridge {

// Type codes of EffectVariable::type.
enum EffectVariableType : std::uint8_t {
  kEffectInt = 0,
  kEffectFloat = 1,
  kEffectColor = 2,
  kEffectDirection = 3,
  kEffectDouble = 4,
};

// A scalar sits in the first float of a slot; a colour fills all four as
// red, green, blue, alpha.
using EffectSlot = std::array<float, 4>;

struct EffectVariable {
  std::string name;
  std::string second_text;  // always empty
  std::string description;
  std::uint8_t type = kEffectInt;
  EffectSlot min{};
  EffectSlot max{};
  EffectSlot default_value{};
  EffectSlot value{};
  std::string fourth_text;  // always empty

  friend bool operator==(const EffectVariable&, const EffectVariable&) = default;
};

struct Effect {
  std::string name;
  std::string render_id;
  std::string uuid;
  std::string behavior_description;
  std::string category;
  std::vector<EffectVariable> variables;

  friend bool operator==(const Effect&, const Effect&) = default;
};

}  // namespace plaxen::renderer_bridge
