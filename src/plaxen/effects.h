// Conversion of a request's effect list into the renderer's effects.
#pragma once

#include <vector>

#include "plaxen/renderer_bridge/effect.h"
#include "proto/zq_data.h"

namespace plaxen {

// The enabled effects, in order, converted; the list is consumed.
std::vector<plaxen::renderer_bridge::Effect> convert_effects(std::vector<zq::data::Effect>&& effects);

plaxen::renderer_bridge::Effect convert_effect(zq::data::Effect&& effect);

// Every kind of variable becomes a type code and four float slots; integers
// and doubles are rounded to the nearest float.
plaxen::renderer_bridge::EffectVariable convert_variable(zq::data::EffectVariable&& variable);

}  // namespace plaxen
