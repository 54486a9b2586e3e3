/*
 * Maps the int32 enumeration values held in zq.data messages to their enumerator names by
 * searching the name tables from schema.h, and provides the wire.h operations for each message
 * type of the package through ZQ_WIRE_MESSAGE.
 */
#include "proto/zq_data.h"

#include "proto/schema.h"

namespace zq::data {

namespace {

// A linear search that returns the name of the first entry with a matching value; a value with no
// entry in the table gives an empty view.
std::string_view enum_name(std::span<const zq::wire::EnumName> names, std::int32_t value) {
  for (const auto& entry : names) {
    if (entry.value == value) return entry.name;
  }
  return {};
}

}  // namespace

std::string_view alpha_type_name(std::int32_t value) noexcept {
  return enum_name(zq::wire::kAlphaTypeNames, value);
}

std::string_view direction_name(std::int32_t value) noexcept {
  return enum_name(zq::wire::kDirectionNames, value);
}

}  // namespace zq::data

ZQ_WIRE_MESSAGE(zq::data::Uuid);
ZQ_WIRE_MESSAGE(zq::data::Color);
ZQ_WIRE_MESSAGE(zq::data::ProductInformation);
ZQ_WIRE_MESSAGE(zq::data::ChangeShowDirectory);
ZQ_WIRE_MESSAGE(zq::data::AddMediaReference);
ZQ_WIRE_MESSAGE(zq::data::DuplicateMediaReference);
ZQ_WIRE_MESSAGE(zq::data::ApplyTransformation);
ZQ_WIRE_MESSAGE(zq::data::RemoveMediaReferences);
ZQ_WIRE_MESSAGE(zq::data::TriggerMediaReference);
ZQ_WIRE_MESSAGE(zq::data::Ping);
ZQ_WIRE_MESSAGE(zq::data::Transformation);
ZQ_WIRE_MESSAGE(zq::data::Effect);
ZQ_WIRE_MESSAGE(zq::data::EffectVariable);
ZQ_WIRE_MESSAGE(zq::data::EffectInt);
ZQ_WIRE_MESSAGE(zq::data::EffectFloat);
ZQ_WIRE_MESSAGE(zq::data::EffectDouble);
ZQ_WIRE_MESSAGE(zq::data::EffectColor);
ZQ_WIRE_MESSAGE(zq::data::EffectDirection);
