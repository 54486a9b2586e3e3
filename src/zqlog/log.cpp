// The entry points of log.h and capture.h: events go to an active Capture
// and, once init_logging has installed them, to the process's outputs.
#include "zqlog/log.h"

#include <atomic>
#include <vector>

#include "zqlog/capture.h"
#include "zqlog/dispatcher.h"
#include "zqlog/format.h"
#include "zqlog/write_all.h"

namespace zqlog {
namespace {

std::atomic<Dispatcher*> g_dispatcher{nullptr};

// The active capture. The mutex keeps a capture alive while an event is
// recorded into it, so that it can end while other threads still log.
std::atomic<Capture*> g_capture{nullptr};
std::mutex g_capture_mutex;
std::vector<Capture*> g_captures;  // alive, oldest first; the last records

void record(Level level, std::string_view target, std::string_view message,
            std::initializer_list<Field> fields) {
  std::lock_guard lock(g_capture_mutex);
  Capture* capture = g_capture.load(std::memory_order_relaxed);
  if (!capture) return;
  CapturedEvent event{level, std::string(target), std::string(message), {}};
  event.fields.reserve(fields.size());
  for (const Field& f : fields) event.fields.emplace_back(std::string(f.name), f.value);
  capture->record(std::move(event));
}

}  // namespace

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

bool enabled(Level level, std::string_view target) noexcept {
  if (g_capture.load(std::memory_order_relaxed) != nullptr) return true;
  const Dispatcher* dispatcher = g_dispatcher.load(std::memory_order_acquire);
  return dispatcher != nullptr && dispatcher->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  try {
    if (g_capture.load(std::memory_order_relaxed) != nullptr) record(level, target, message, fields);
    const Dispatcher* dispatcher = g_dispatcher.load(std::memory_order_acquire);
    if (dispatcher != nullptr && dispatcher->enabled(level, target))
      dispatcher->dispatch(level, target, message, fields);
  } catch (...) {
    // Logging never fails its caller; an event that cannot be built is lost.
  }
}

Dispatcher::Dispatcher(Filter filter, bool colour, int console_fd,
                       std::shared_ptr<AsyncWriter> file,
                       std::function<std::chrono::system_clock::time_point()> clock)
    : filter_(std::move(filter)),
      colour_(colour),
      console_fd_(console_fd),
      file_(std::move(file)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {}

void Dispatcher::dispatch(Level level, std::string_view target, std::string_view message,
                          std::initializer_list<Field> fields) const {
  std::string line;
  line.reserve(128);
  format_line(line, clock_(), level, target, message, fields, colour_);
  if (console_fd_ >= 0) {
    // The console copy never waits for its reader; the file keeps every line.
    std::lock_guard lock(console_mutex_);
    write_without_waiting(console_fd_, line);
  }
  if (file_) file_->try_write(std::move(line));
}

bool install_dispatcher(std::unique_ptr<Dispatcher> dispatcher) {
  Dispatcher* expected = nullptr;
  // Installed for the rest of the process: never freed.
  if (!g_dispatcher.compare_exchange_strong(expected, dispatcher.get(), std::memory_order_acq_rel))
    return false;
  dispatcher.release();
  return true;
}

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return std::nullopt;
}

Capture::Capture() {
  std::lock_guard lock(g_capture_mutex);
  g_captures.push_back(this);
  g_capture.store(this);
}

Capture::~Capture() {
  std::lock_guard lock(g_capture_mutex);
  std::erase(g_captures, this);
  g_capture.store(g_captures.empty() ? nullptr : g_captures.back());
}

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
