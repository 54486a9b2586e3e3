// Dates of catalogue records: whole seconds since the Unix epoch, read from the
// system's wall clock. A clock set before the epoch cannot give a date; the
// reading then fails with "Time went backwards".
//
// Tests replace the clock with ScopedClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

namespace quorvel::model {

using Date = std::uint64_t;

struct ClockError {
  static constexpr std::string_view kMessage = "Time went backwards";
  std::string_view message() const noexcept { return kMessage; }
  friend bool operator==(const ClockError&, const ClockError&) = default;
};

// The current date; the fraction of a second is dropped.
std::expected<Date, ClockError> now() noexcept;

// The date of a wall-clock reading, as now() computes it.
std::expected<Date, ClockError> date_of(std::chrono::system_clock::time_point when) noexcept;

// While alive, now() reads this function instead of the system clock. Meant for
// tests; not to be nested across threads.
class ScopedClock {
 public:
  using Source = std::chrono::system_clock::time_point (*)() noexcept;
  explicit ScopedClock(Source source) noexcept;
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Source previous_;
};

}  // namespace quorvel::model
