/*
 * Turns the bytes a child writes to its standard error into bounded, cleaned lines and hands them
 * to a ChildLog, which copies each line to a console descriptor and to a background file writer.
 * relay_child_log reads the pipe in a loop, racing each read against a one-second timer.
 * ChildLines holds the partial line, the cut flag and the per-second window between reads, so
 * feed, line_done and finish must see the stream's bytes in order. Dropped-line counts leave
 * through take_dropped at most once a second while reading, and once more after the stream ends.
 */
#include "quorvel/generator/child_log.h"

#include <unistd.h>

#include <array>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "zqlog/async_writer.h"
#include "zqlog/daily_file.h"
#include "zqlog/log.h"
#include "zqlog/prune.h"
#include "zqlog/standalone.h"
#include "zqlog/write_all.h"

namespace quorvel::generator {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kChildLogTarget = "quorvel::generator::child_log";
constexpr std::string_view kChildLogName = "plaxen";
constexpr auto kLogSecond = std::chrono::seconds(1);

void escape(std::string& out, char32_t code) { out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code)); }

// The length of a colour escape ("ESC [ 1;31 m") at the start of `text`, or 0.
std::size_t colour_escape(std::string_view text) {
  // Only digits and ';' may sit between "ESC [" and 'm'. Any other byte, or text that ends before
  // the 'm', yields 0, and cleaned then escapes the ESC. Example: "\x1b[1;31mX" returns 7.
  if (text.size() < 3 || text[0] != '\x1b' || text[1] != '[') return 0;
  for (std::size_t at = 2; at < text.size(); ++at) {
    const char c = text[at];
    if (c == 'm') return at + 1;
    if ((c < '0' || c > '9') && c != ';') return 0;
  }
  return 0;
}

// The wait's error, including cancellation when the read wins the race, is swallowed, so this side
// of the race in relay_child_log does not throw.
asio::awaitable<void> second_passed(asio::steady_timer& timer) {
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Zero logs nothing, so the loop can pass take_dropped's result on every pass.
void report_dropped(std::uint64_t dropped, pid_t pid) {
  if (dropped == 0) return;
  ZQ_WARN(kChildLogTarget, "Lines of the media generator's standard error were dropped.", {"pid", pid},
          {"dropped", dropped});
}

}  // namespace

ChildLog::ChildLog(std::shared_ptr<zqlog::AsyncWriter> file, int console_fd)
    : file_(std::move(file)), console_fd_(console_fd) {}

ChildLog::~ChildLog() = default;

// A failure to open the daily file or to start its writer leaves writer null, and the ChildLog
// then only copies to console_fd. Pruning runs only once the writer has started; it is given the
// current file so that file is kept, and its result is ignored.
std::shared_ptr<ChildLog> ChildLog::open(const std::optional<std::filesystem::path>& folder, int console_fd) {
  std::shared_ptr<zqlog::AsyncWriter> writer;
  if (folder) {
    auto file = zqlog::DailyFile::open(*folder, std::string(kChildLogName), nullptr);
    if (file) {
      // The path is read here because the file is moved into the writer on the next line.
      const std::filesystem::path current = (*file)->path();
      auto started = zqlog::AsyncWriter::start(std::move(*file));
      if (started) {
        writer = std::move(*started);
        (void)zqlog::prune_log_files(*folder, kChildLogName, kKeptChildLogFiles, current);
      } else {
        ZQ_WARN(kChildLogTarget, "The media generator's log file cannot be written.", {"reason", started.error()});
      }
    } else {
      ZQ_WARN(kChildLogTarget, "The media generator's log file cannot be written.", {"reason", file.error()});
    }
  }
  return std::make_shared<ChildLog>(std::move(writer), console_fd);
}

std::shared_ptr<ChildLog> ChildLog::standard() {
  // Kept for the process's life: a line of a child that ends with the
  // service still reaches the writer.
  static const auto* log = new std::shared_ptr<ChildLog>(open(zqlog::log_folder(), STDERR_FILENO));
  return *log;
}

// The console copy goes first, and neither call reports failure. With no console and no file, the
// line goes nowhere.
void ChildLog::write(std::string line) {
  if (console_fd_ >= 0) zqlog::write_without_waiting(console_fd_, line);
  if (file_) file_->try_write(std::move(line));
}

std::string ChildLines::cleaned(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  while (!line.empty()) {
    const auto byte = static_cast<unsigned char>(line[0]);
    // The colour escape is tested before the UTF-8 step, since its ESC would otherwise be escaped
    // as a control character.
    if (const std::size_t colour = colour_escape(line)) {
      out.append(line.substr(0, colour));
      line.remove_prefix(colour);
      continue;
    }
    const zq::base::Utf8Step step = zq::base::utf8_step(line);
    const char32_t code = step.code_point;
    if (!step.valid) {
      escape(out, byte);  // no UTF-8: the byte's value
      line.remove_prefix(1);
    } else if ((code < 0x20 && code != '\t') || (code >= 0x7F && code < 0xA0)) {
      escape(out, code);
      line.remove_prefix(step.size);
    } else {
      out.append(line.substr(0, step.size));
      line.remove_prefix(step.size);
    }
  }
  return out;
}

void ChildLines::line_done(Clock::time_point now, const Emit& emit) {
  // The window is fixed, not sliding: the count restarts once a full second has passed since the
  // window opened. With the bound of 200, a 201st line inside that second is dropped.
  if (now - window_ >= kLogSecond) {
    window_ = now;
    in_window_ = 0;
  }
  if (in_window_ < kChildLogLinesPerSecond) {
    ++in_window_;
    std::string line = cleaned(partial_);
    line += '\n';
    emit(std::move(line));
  } else {
    ++dropped_;
  }
  // The line's state is reset whether the line was emitted or dropped.
  partial_.clear();
  cut_ = false;
}

void ChildLines::feed(std::string_view bytes, Clock::time_point now, const Emit& emit) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!cut_) {
      // This cannot underflow, because partial_ never grows past kChildLogLineBytes. Example: with
      // 8190 bytes held and a 10-byte piece, 2 bytes are appended and cut_ turns true.
      const std::size_t room = kChildLogLineBytes - partial_.size();
      partial_.append(piece.substr(0, room));
      cut_ = partial_.size() >= kChildLogLineBytes;
    }
    // A piece without a newline stays in partial_ until a later call or finish.
    if (end == std::string_view::npos) return;
    line_done(now, emit);
    // end + 1 also skips the newline itself.
    bytes.remove_prefix(end + 1);
  }
}

void ChildLines::finish(Clock::time_point now, const Emit& emit) {
  // A stream that ends right after "\n" leaves partial_ empty, so no blank line is added.
  if (!partial_.empty()) line_done(now, emit);
}

std::uint64_t ChildLines::take_dropped(Clock::time_point now, bool final) {
  // reported_ moves only when a count is returned, so drops after a quiet spell are reported at
  // once; final skips the one-second spacing.
  if (dropped_ == 0 || (!final && now - reported_ < kLogSecond)) return 0;
  reported_ = now;
  return std::exchange(dropped_, 0);
}

asio::awaitable<void> relay_child_log(asio::posix::stream_descriptor stream, std::shared_ptr<ChildLog> log, pid_t pid) {
  ChildLines lines;
  const ChildLines::Emit emit = [&log](std::string line) { log->write(std::move(line)); };
  std::array<char, 16384> buffer{};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The wait for a second lets a count of dropped lines out when the child
    // has gone quiet.
    timer.expires_after(kLogSecond);
    std::error_code error;
    // The result's index 0 holds the read's byte count and index 1 the timer; the loser of the
    // race is cancelled.
    auto first = co_await (stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error)) ||
                           second_passed(timer));
    const auto now = ChildLines::Clock::now();
    if (first.index() == 0) {
      lines.feed(std::string_view(buffer.data(), std::get<0>(first)), now, emit);
      // Bytes that arrive together with an error, end of file included, are fed before the loop
      // ends.
      if (error) break;
    }
    report_dropped(lines.take_dropped(now), pid);
  }
  const auto now = ChildLines::Clock::now();
  // A last line without a newline is emitted, and any count still held is reported whatever its
  // age.
  lines.finish(now, emit);
  report_dropped(lines.take_dropped(now, true), pid);
}

}  // namespace quorvel::generator
