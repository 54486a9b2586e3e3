// The stored form of the host's effects inside a transformation: the zq.data
// messages as JSON objects with their field names as member names, every member
// written, the oneof `type` of a variable as a one-member object named after its
// arm ("Int", "Float", "Color", "Direction", "Double"), directions as numbers.
#pragma once

#include "proto/zq_data.h"
#include "quorvel/model/json/record_reader.h"
#include "quorvel/model/json/json_writer.h"

namespace quorvel::model::json {

void write_effect(Writer& w, const zq::data::Effect& effect);
Result<zq::data::Effect> read_effect(Reader& r);

// True when every float and double of the effect is finite.
bool effect_is_finite(const zq::data::Effect& effect) noexcept;

}  // namespace quorvel::model::json
