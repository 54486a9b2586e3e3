// The logging set-up of a program, made once at the very start of main:
//
//   auto guard = zqlog::init_logging({.max_files = 10, .app_id = "com.corvane.quorvel",
//                                     .name = "quorvel"});
//   if (!guard) { ... "Error: " + guard.error().debug_string(), exit code 1 }
//
// It builds the level filter from ZQ_LOG (default INFO; see filter.h for the
// directives), opens the daily file "<name>.<UTC date>.txt" in
// ${XDG_DATA_HOME:-$HOME/.local/share}/Corvane/Lumaris/Logs behind one
// background writer thread (a queue of 128,000 lines that drops new lines
// when full), installs the file and the console copy as the process's
// outputs, and finally removes all but the `max_files` newest log files of
// this program. Lines carry colour escapes, in the file too, unless NO_COLOR
// holds a non-empty value.
//
// The console copy goes to standard output, or to standard error for a
// program whose standard output carries data (ConsoleStream::Stderr); none
// when that stream is closed at set-up. The console copy never stalls the
// program: a line the stream cannot take at once (a parent that does not
// read it) is dropped there and kept in the file.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zqlog {

class AsyncWriter;

enum class ConsoleStream { Stdout, Stderr };

struct LogConfig {
  // How many log files of this program to keep; none: never delete any.
  std::optional<std::size_t> max_files;
  // Reverse-domain application id; carried, not read by the set-up.
  std::string app_id;
  // First part of the log file names, and the prefix of old files to prune.
  std::string name;
  ConsoleStream console = ConsoleStream::Stdout;
  // Whether lines go to the daily file too. Without it the console stream is
  // the only output: no folder is made, no file opened, none pruned (a
  // program whose parent keeps its log).
  bool file = true;
};

enum class LogErrorKind {
  GlobalDispatch,        // outputs were installed already
  Log,                   // the set-up ran before in this process
  InvalidConfiguration,  // no log folder could be determined
  BadEnvironment,        // ZQ_LOG does not parse
  BadInit,               // the log folder or file cannot be created or opened
  Io,                    // the log folder cannot be listed for pruning
};

struct LogError {
  LogErrorKind kind;
  std::string detail;  // the cause; empty for InvalidConfiguration

  // "BadEnvironment(invalid filter directive `x=loud`: invalid level)",
  // "InvalidConfiguration".
  std::string debug_string() const;
};

// Owns the log file's writer thread; keep it for the whole program. Dropping
// it waits at most 100 ms for room in the queue for the stop request and at
// most one second for the lines queued before it to be written.
class LogGuard {
 public:
  explicit LogGuard(std::shared_ptr<AsyncWriter> writer);
  ~LogGuard();
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;

 private:
  std::shared_ptr<AsyncWriter> writer_;
};

std::expected<LogGuard, LogError> init_logging(LogConfig config);

// The folder of the log files: ${XDG_DATA_HOME:-$HOME/.local/share}/Corvane/Lumaris/Logs,
// or nothing when neither variable names a folder. Creates nothing.
std::optional<std::filesystem::path> log_folder();

}  // namespace zqlog
