// Interim dispatcher: records into an active Capture only. The full set-up
// (filter, console and file outputs) replaces this.
#include "zqlog/log.h"

#include <atomic>

#include "zqlog/capture.h"

namespace zqlog {
namespace {
std::atomic<Capture*> g_capture{nullptr};
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

bool enabled(Level, std::string_view) noexcept { return g_capture.load() != nullptr; }

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  try {
    if (Capture* capture = g_capture.load()) {
      CapturedEvent event{level, std::string(target), std::string(message), {}};
      for (const Field& f : fields) event.fields.emplace_back(std::string(f.name), f.value);
      capture->record(std::move(event));
    }
  } catch (...) {
  }
}

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return std::nullopt;
}

Capture::Capture() { g_capture.store(this); }
Capture::~Capture() { g_capture.store(nullptr); }

std::vector<CapturedEvent> Capture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : events_)
    if (e.level == level && e.target == target && e.message == message) return true;
  return false;
}

void Capture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void Capture::record(CapturedEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

}  // namespace zqlog
