// libFuzzer target: the host's ClientMessage decoder.
#include "proto/fuzz_check.h"
#include "proto/quorvel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each input goes to the shared fuzz harness together with the ClientMessage decoder it
  // exercises.
  zq::wire::fuzz_decoder<quorvel::proto::ClientMessage>(data, size,
                                                        quorvel::proto::decode_client_message);
  return 0;
}
