/*
 * Sets up the process's logging once. It reads the filter and colour settings from the environment
 * and checks whether the chosen console descriptor is open. Then it either installs a console-only
 * dispatcher, or opens the day's file, starts its writer thread, installs a dispatcher feeding
 * both outputs, and prunes old files. An atomic flag refuses every later call, even after a failed
 * first one. The returned LogGuard shares the writer with the dispatcher, and each failure after
 * the thread starts passes through the guard's destructor.
 */
#include "zqlog/standalone.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/known_folders.h"
#include "base/utf8.h"
#include "zqlog/async_writer.h"
#include "zqlog/daily_file.h"
#include "zqlog/dispatcher.h"
#include "zqlog/filter.h"
#include "zqlog/prune.h"

namespace zqlog {
namespace {

// A variable's value when it is set and non-empty.
std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  // Empty counts as unset, so NO_COLOR= leaves colour on and ZQ_LOG= keeps the default filter.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

// The same, when the value is also valid UTF-8 (settings, unlike paths, must
// be text).
std::optional<std::string_view> env_text(const char* name) {
  auto value = env_value(name);
  // A value that fails the check is treated as absent, not as an error: a ZQ_LOG holding a
  // non-UTF-8 byte keeps the default filter instead of failing the set-up.
  if (value && !zq::base::is_utf8(*value)) return std::nullopt;
  return value;
}

std::string_view kind_name(LogErrorKind kind) {
  switch (kind) {
    case LogErrorKind::GlobalDispatch: return "GlobalDispatch";
    case LogErrorKind::Log: return "Log";
    case LogErrorKind::InvalidConfiguration: return "InvalidConfiguration";
    case LogErrorKind::BadEnvironment: return "BadEnvironment";
    case LogErrorKind::BadInit: return "BadInit";
    case LogErrorKind::Io: return "Io";
  }
  return "Io";
}

// Set by the first init_logging call and never cleared, so a call after a failed one still reports
// that the set-up already ran.
std::atomic<bool> g_set_up{false};

}  // namespace

std::string LogError::debug_string() const {
  // The one kind without a detail prints its bare name; every other kind wraps the detail, so
  // BadInit with "no room" gives "BadInit(no room)".
  if (kind == LogErrorKind::InvalidConfiguration) return std::string(kind_name(kind));
  return fmt::format("{}({})", kind_name(kind), detail);
}

LogGuard::LogGuard(std::shared_ptr<AsyncWriter> writer) : writer_(std::move(writer)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    // Stops this guard's own thread before taking the other's writer; self-assignment is skipped
    // so the kept thread is not stopped.
    if (writer_) writer_->shutdown();
    writer_ = std::move(other.writer_);
  }
  return *this;
}
// A moved-from guard holds an empty pointer and stops nothing.
LogGuard::~LogGuard() {
  if (writer_) writer_->shutdown();
}

std::optional<std::filesystem::path> log_folder() {
  const auto data = zq::base::local_app_data();
  if (!data) return std::nullopt;
  return *data / "Corvane" / "Lumaris" / "Logs";
}

std::expected<LogGuard, LogError> init_logging(LogConfig config) {
  // 1. One set-up per process.
  if (g_set_up.exchange(true))
    return std::unexpected(LogError{LogErrorKind::Log, "the logging set-up already ran"});

  // A console stream that is closed now gets no copy: the descriptor number
  // is free, and the log file (or anything opened later) may take it.
  const int console = config.console == ConsoleStream::Stderr ? STDERR_FILENO : STDOUT_FILENO;
  // F_GETFD fails on a descriptor that is not open; this must run before the log file is opened,
  // or the file could already hold the number.
  const bool console_open = ::fcntl(console, F_GETFD) != -1;

  // 2. The filter.
  Filter filter;
  if (auto directives = env_text("ZQ_LOG")) {
    auto parsed = Filter::parse(*directives);
    if (!parsed) return std::unexpected(LogError{LogErrorKind::BadEnvironment, parsed.error().to_string()});
    filter = std::move(*parsed);
  }

  // Any set, non-empty, valid UTF-8 value turns colour off, whatever it says, NO_COLOR=0 included.
  const bool colour = !env_text("NO_COLOR").has_value();
  if (!config.file) {
    // Console-only: -1 in place of a closed console descriptor, and no writer.
    if (!install_dispatcher(std::make_unique<Dispatcher>(std::move(filter), colour, console_open ? console : -1,
                                                         nullptr)))
      return std::unexpected(LogError{LogErrorKind::GlobalDispatch, "outputs are installed already"});
    return LogGuard(nullptr);
  }

  // 3. The log folder.
  const auto folder = log_folder();
  if (!folder) {
    std::fputs("Failed to find user's local application data directory.\n", stderr);
    std::fputs(
        "Failed to set up file-based logging because we couldn't determine a root directory for "
        "log storage.\n",
        stderr);
    // The messages above are the only explanation; the empty detail is left out by debug_string.
    return std::unexpected(LogError{LogErrorKind::InvalidConfiguration, {}});
  }

  // 4. The day's file, and 5. its writer thread.
  auto file = DailyFile::open(*folder, config.name, nullptr);
  if (!file) return std::unexpected(LogError{LogErrorKind::BadInit, file.error()});
  // Read before the file is moved into the writer; pruning gets it as the current file.
  const std::filesystem::path current = (*file)->path();
  auto started = AsyncWriter::start(std::move(*file));
  if (!started) return std::unexpected(LogError{LogErrorKind::BadInit, started.error()});
  std::shared_ptr<AsyncWriter> writer = std::move(*started);
  LogGuard guard(writer);  // stops the thread again if a later step fails

  // 6. and 7. The outputs.
  if (!install_dispatcher(std::make_unique<Dispatcher>(std::move(filter), colour,
                                                       console_open ? console : -1, writer)))
    return std::unexpected(LogError{LogErrorKind::GlobalDispatch, "outputs are installed already"});

  // 8. Pruning.
  if (config.max_files) {
    auto pruned = prune_log_files(*folder, config.name, *config.max_files, current);
    if (!pruned)
      return std::unexpected(LogError{
          LogErrorKind::Io, fmt::format("{} (os error {})", pruned.error().message(), pruned.error().value())});
  }
  // Returning moves the guard into the result, leaving the local empty so its destructor does not
  // stop the thread.
  return guard;
}

}  // namespace zqlog
