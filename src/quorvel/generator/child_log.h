// The children's standard error, which is the service's: each child's
// descriptor 2 is the write end of a pipe, and relay_child_log reads the
// other end on the event loop and hands each line to a ChildLog, which writes
// it to plaxen's log file of the day ("plaxen.<UTC date>.txt" in the Logs
// folder, the file plaxen run on its own writes) and to the service's own
// standard error. A child thus reaches no file, no terminal and no reader of
// ours but through lines that the service bounds:
//
//   - at most kChildLogLinesPerSecond lines a second from one child; the lines
//     past the bound are counted, and the count is logged (WARN "Lines of the
//     media generator's standard error were dropped." {pid, dropped}) once a
//     second while lines are dropped, and once more at the child's end;
//   - a line is cut after kChildLogLineBytes bytes;
//   - control characters other than tab, bytes that are no UTF-8, C1 control
//     characters and escape sequences other than colour (SGR, "ESC [ 1;31 m",
//     which the log's own lines carry unless NO_COLOR is set) are written as
//     "\u{1b}", so a child can neither split nor forge a line, nor send a
//     terminal a command. plaxen's own lines pass unchanged.
//
// The ChildLog of the service (ChildLog::standard) is opened at the first
// child's start: the folder is made, and the ten newest of plaxen's log files
// are kept, the file of the day among them. Lines reach the file through a
// background writer (zqlog/async_writer.h): neither a slow disk nor a full
// standard error holds the event loop up; what cannot be written at once to
// standard error is dropped there.
//
// Log events have the target "quorvel::generator::child_log".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace zqlog {
class AsyncWriter;
}

namespace quorvel::generator {

inline constexpr std::uint32_t kChildLogLinesPerSecond = 200;
inline constexpr std::size_t kChildLogLineBytes = 8192;
// How many of plaxen's log files are kept.
inline constexpr std::size_t kKeptChildLogFiles = 10;

// Where the children's lines go.
class ChildLog {
 public:
  // plaxen's log file of the day in `folder` (none: no file; the folder is
  // made, old files pruned) and a copy to `console_fd` (-1: none). A file
  // that cannot be opened leaves only the copy (one WARN says why).
  static std::shared_ptr<ChildLog> open(const std::optional<std::filesystem::path>& folder, int console_fd);
  // The service's: the Logs folder (zqlog/standalone.h) and standard error;
  // opened at the first call, kept for the process's life.
  static std::shared_ptr<ChildLog> standard();

  ChildLog(std::shared_ptr<zqlog::AsyncWriter> file, int console_fd);
  ~ChildLog();
  ChildLog(const ChildLog&) = delete;
  ChildLog& operator=(const ChildLog&) = delete;

  // One whole line, with its "\n".
  void write(std::string line);

 private:
  std::shared_ptr<zqlog::AsyncWriter> file_;
  int console_fd_;
};

// The lines of one child's stream, cleaned, cut and bounded as said above.
class ChildLines {
 public:
  using Clock = std::chrono::steady_clock;
  using Emit = std::function<void(std::string)>;

  // Takes the next bytes of the stream; each whole line within the bound goes
  // to `emit`, with its "\n".
  void feed(std::string_view bytes, Clock::time_point now, const Emit& emit);
  // The stream's end: a last line without "\n" is emitted with one.
  void finish(Clock::time_point now, const Emit& emit);
  // The lines dropped since the count was last taken, at most once a second
  // (0 until a second has passed, or when none were dropped); with `final`,
  // whatever is left.
  std::uint64_t take_dropped(Clock::time_point now, bool final = false);

  // What a line becomes (without its "\n"), as said above.
  static std::string cleaned(std::string_view line);

 private:
  void line_done(Clock::time_point now, const Emit& emit);

  std::string partial_;
  bool cut_ = false;  // the line has reached its bound: the rest of it is skipped
  Clock::time_point window_{};
  std::uint32_t in_window_ = 0;
  std::uint64_t dropped_ = 0;
  Clock::time_point reported_{};
};

// Reads `stream` (the child `pid`'s standard error) to its end into `log`.
asio::awaitable<void> relay_child_log(asio::posix::stream_descriptor stream, std::shared_ptr<ChildLog> log, pid_t pid);

}  // namespace quorvel::generator
