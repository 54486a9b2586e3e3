// Conversions between the protocol messages and the catalogue records:
//
//   transformation_from_message  host's zq.data Transformation -> new record
//   to_message                   record -> zq.data Transformation for the generator
//   asset_media_info             Asset -> MediaInfo told to the host
//   update_from_media_info       generator's MediaInfo -> fields of an Asset
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "proto/plaxen.h"
#include "proto/zq_data.h"
#include "quorvel/model/asset.h"
#include "quorvel/model/transformation.h"

namespace quorvel::model {

struct ConversionError {
  enum class Kind : std::uint8_t {
    TimeWentBackwards,  // the clock reads before the Unix epoch
    NonFiniteNumber,    // a NaN or infinite float, which has no stored form
  };
  Kind kind = Kind::TimeWentBackwards;

  // "Time went backwards" / "transformation contains a non-finite number"
  std::string_view message() const noexcept;
  friend bool operator==(const ConversionError&, const ConversionError&) = default;
};

// A new record with a random key and the current date in all three dates. A
// message with a NaN or infinite float is refused, since such a record could
// not be stored in a form that reads back.
std::expected<Transformation, ConversionError> transformation_from_message(
    const zq::data::Transformation& message);

zq::data::Transformation to_message(const Transformation& transformation);

plaxen::proto::MediaInfo asset_media_info(const Asset& asset);

// Sets url and every metadata field (all present afterwards); key, date_triggered
// and the three dates stay.
void update_from_media_info(Asset& asset, plaxen::proto::MediaInfo&& info);

}  // namespace quorvel::model
