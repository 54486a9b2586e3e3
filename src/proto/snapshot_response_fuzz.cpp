// libFuzzer target: the service's decoder of the generator's ResponseEnvelope.
#include "proto/fuzz_check.h"
#include "proto/plaxen.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zq::wire::fuzz_decoder<plaxen::proto::ResponseEnvelope>(data, size,
                                                          plaxen::proto::decode_snapshot_response);
  return 0;
}
