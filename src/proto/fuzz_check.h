// What every decoder fuzz target checks: decoding any input either fails
// cleanly or gives a message whose encoding has its predicted length, decodes
// again, and encodes to the same bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/wire.h"

namespace zq::wire {

template <class M, class Decode>
void fuzz_decoder(const std::uint8_t* data, std::size_t size, Decode decode_fn) {
  const auto decoded = decode_fn(std::span<const std::uint8_t>(data, size));
  if (!decoded) {
    (void)decoded.error().to_string();
    return;
  }
  (void)debug_string(*decoded);
  const Bytes once = encode(*decoded);
  if (encoded_len(*decoded) != once.size()) std::abort();
  const auto again = decode<M>(once);
  if (!again) std::abort();
  if (encode(*again) != once) std::abort();
}

}  // namespace zq::wire
