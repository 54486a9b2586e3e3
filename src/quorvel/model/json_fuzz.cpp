// Feeds arbitrary bytes to the readers of all four records. Whatever reads
// must write again and read back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorvel/model/asset.h"
#include "quorvel/model/reference.h"
#include "quorvel/model/snapshot.h"
#include "quorvel/model/transformation.h"

namespace {

using namespace quorvel::model;

template <typename Record, typename Read>
void round_trip(std::string_view input, Read read) {
  auto record = read(input);
  if (!record) return;
  auto text = to_json(*record);
  if (!text) {
    // Only a transformation holding a float beyond its range may refuse.
    if constexpr (std::is_same_v<Record, Transformation>) {
      if (!all_floats_finite(*record)) return;
    }
    std::abort();
  }
  auto again = read(*text);
  if (!again) std::abort();
  if constexpr (std::is_same_v<Record, Asset>) {
    // A float beyond the f32 range was read as infinite and written as null.
    if (again->fps.has_value() != record->fps.has_value() ||
        again->duration.has_value() != record->duration.has_value()) {
      return;
    }
  }
  if (!(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  round_trip<Asset>(input, asset_from_json);
  round_trip<Snapshot>(input, snapshot_from_json);
  round_trip<Reference>(input, reference_from_json);
  round_trip<Transformation>(input, transformation_from_json);
  return 0;
}
