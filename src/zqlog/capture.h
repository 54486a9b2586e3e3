// An in-memory log output for tests: while a Capture is alive, every event
// (all levels, all targets) is recorded here, whatever the filter lets
// through to the other outputs. The newest Capture records; when it ends, the
// one before it (if still alive) records again. Safe to end while other
// threads log.
//
//   zqlog::Capture log;
//   run_the_code();
//   EXPECT_TRUE(log.contains(zqlog::Level::Debug, "helper_common::windows", "Got WM_CLOSE."));
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zqlog/log.h"

namespace zqlog {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the named field, if the event has one.
  std::optional<std::string> field(std::string_view name) const;
};

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedEvent> events() const;
  bool contains(Level level, std::string_view target, std::string_view message) const;
  void clear();

  // Called by the dispatcher; not for direct use.
  void record(CapturedEvent event);

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace zqlog
