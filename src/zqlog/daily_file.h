// The daily log file: "<prefix>.<UTC date>.txt" in one folder, switched to
// the next day's file with the first line written after UTC midnight, as the
// writer's clock tells. Files are opened for appending and created when
// missing (readable by the user only); the folder is created with its
// parents. It never deletes anything.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "zqlog/async_writer.h"

namespace zqlog {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "quorvel.2025-03-07.txt"
std::string daily_file_name(std::string_view prefix, std::chrono::system_clock::time_point time);

class DailyFile : public LineSink {
 public:
  // Creates the folder and opens the day's file; the error text on failure.
  static std::expected<std::unique_ptr<DailyFile>, std::string> open(std::filesystem::path folder,
                                                                     std::string prefix,
                                                                     Clock clock);
  ~DailyFile() override;

  // Writes the line to the file of the clock's day. A line that cannot be
  // written is lost; when the next day's file cannot be opened, the line goes
  // to the current one and the switch is tried again with the next line.
  void write_line(std::string_view line) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  DailyFile(std::filesystem::path folder, std::string prefix, Clock clock);
  // Opens the file of `day`; the errno on failure.
  int open_day(std::chrono::sys_days day);

  std::filesystem::path folder_;
  std::string prefix_;
  Clock clock_;
  std::chrono::sys_days day_{};
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace zqlog
