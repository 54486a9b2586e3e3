// The error of the folder monitor. It has one variant, Notify, which carries
// the watcher's error; its text is "Notify error: " and the watcher's text.
#pragma once

#include <fmt/format.h>

#include <string>

#include "quorvel/monitor/watch_event.h"

namespace quorvel::monitor {

struct MonitorError {
  enum class Kind { Notify };

  Kind kind = Kind::Notify;
  WatchError error;

  static MonitorError notify(WatchError error) {
    return MonitorError{Kind::Notify, std::move(error)};
  }

  std::string to_string() const { return fmt::format("Notify error: {}", error.to_string()); }
  std::string debug_string() const { return fmt::format("Notify({})", error.debug_string()); }

  friend bool operator==(const MonitorError&, const MonitorError&) = default;
};

}  // namespace quorvel::monitor

template <>
struct fmt::formatter<quorvel::monitor::MonitorError> : fmt::formatter<std::string> {
  auto format(const quorvel::monitor::MonitorError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
