// libFuzzer target: the generator's Request decoder.
#include "proto/fuzz_check.h"
#include "proto/plaxen.h"

// Each input goes to fuzz_decoder with the generator's request decoder. Returning 0 is what
// libFuzzer expects.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zq::wire::fuzz_decoder<plaxen::proto::Request>(data, size,
                                                 plaxen::proto::decode_snapshot_request);
  return 0;
}
