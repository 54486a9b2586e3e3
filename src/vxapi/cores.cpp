/*
 * Holds one process-wide core count set by set_usable_cores, else the machine's cores (at least
 * one); decoding_threads caps it at eight.
 */
#include "vxapi/cores.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace vxapi {

namespace {

std::atomic<unsigned> given_cores{0};

}  // namespace

unsigned usable_cores() {
  const unsigned given = given_cores.load(std::memory_order_relaxed);
  if (given > 0) return given;
  // hardware_concurrency may report 0, hence the floor of 1.
  return std::max(1U, std::thread::hardware_concurrency());
}

void set_usable_cores(unsigned cores) { given_cores.store(cores, std::memory_order_relaxed); }

int decoding_threads() noexcept { return static_cast<int>(std::clamp(usable_cores(), 1U, 8U)); }

}  // namespace vxapi
