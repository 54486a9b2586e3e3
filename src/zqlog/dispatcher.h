// The installed outputs of the process: one filter, the console copy
// (written on the logging thread, never waiting for its reader: what the
// console cannot take at once is dropped there) and the log file (through the
// background writer, which keeps every line). log.cpp sends every event here
// once init_logging has installed one; tests build their own.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>

#include "zqlog/async_writer.h"
#include "zqlog/filter.h"
#include "zqlog/log.h"

namespace zqlog {

class Dispatcher {
 public:
  // `console_fd` < 0: no console copy; `file` null: no file copy.
  Dispatcher(Filter filter, bool colour, int console_fd, std::shared_ptr<AsyncWriter> file,
             std::function<std::chrono::system_clock::time_point()> clock = {});

  bool enabled(Level level, std::string_view target) const noexcept {
    return filter_.enabled(level, target);
  }

  // Formats the event once and writes it to both outputs. The caller has
  // checked enabled().
  void dispatch(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields) const;

 private:
  Filter filter_;
  bool colour_;
  int console_fd_;
  std::shared_ptr<AsyncWriter> file_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  mutable std::mutex console_mutex_;  // keeps console lines whole
};

// Makes `dispatcher` the process's outputs for good. False (and nothing
// changes) when outputs are installed already.
bool install_dispatcher(std::unique_ptr<Dispatcher> dispatcher);

}  // namespace zqlog
