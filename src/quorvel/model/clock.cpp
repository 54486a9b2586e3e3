/*
 * Turns a system_clock reading into a whole-second Date. ScopedClock lets a caller swap in a
 * different time source, which it restores when it goes out of scope.
 */
#include "quorvel/model/clock.h"

#include <atomic>

namespace quorvel::model {
namespace {

// A null value means that now() reads std::chrono::system_clock.
std::atomic<ScopedClock::Source> g_source{nullptr};

}  // namespace

std::expected<Date, ClockError> date_of(std::chrono::system_clock::time_point when) noexcept {
  const auto since_epoch = when.time_since_epoch();
  // A time before the epoch has no Date and fails.
  if (since_epoch < std::chrono::system_clock::duration::zero()) return std::unexpected(ClockError{});
  // Truncation toward zero drops the fraction for every non-negative reading.
  return static_cast<Date>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::expected<Date, ClockError> now() noexcept {
  const ScopedClock::Source source = g_source.load(std::memory_order_acquire);
  return date_of(source != nullptr ? source() : std::chrono::system_clock::now());
}

// Swapping inside a single exchange keeps nested ScopedClocks correct, provided they are destroyed
// in reverse order.
ScopedClock::ScopedClock(Source source) noexcept
    : previous_(g_source.exchange(source, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { g_source.store(previous_, std::memory_order_release); }

}  // namespace quorvel::model
