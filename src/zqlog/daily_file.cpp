/*
 * Appends log lines to one file per UTC day. open creates the folder and opens the current day's
 * file at once. Each write_line then reads the clock and, when its day differs from the open
 * file's, switches through open_day before writing.
 */
#include "zqlog/daily_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "zqlog/write_all.h"

namespace zqlog {

std::string daily_file_name(std::string_view prefix, std::chrono::system_clock::time_point time) {
  // system_clock counts UTC time, so flooring to days gives the UTC date; 23:00 on 7 March names
  // the 7 March file.
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
  return fmt::format("{}.{:04}-{:02}-{:02}.txt", prefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

DailyFile::DailyFile(std::filesystem::path folder, std::string prefix, Clock clock)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), clock_(std::move(clock)) {}

DailyFile::~DailyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<DailyFile>, std::string> DailyFile::open(std::filesystem::path folder,
                                                                       std::string prefix,
                                                                       Clock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("failed to create log folder {}: {}", folder.string(), ec.message()));
  std::unique_ptr<DailyFile> file(new DailyFile(std::move(folder), std::move(prefix), std::move(clock)));
  const auto day = std::chrono::floor<std::chrono::days>(file->clock_());
  if (const int error = file->open_day(day); error != 0)
    return std::unexpected(fmt::format("failed to open log file {}: {}",
                                       (file->folder_ / daily_file_name(file->prefix_, day)).string(),
                                       std::generic_category().message(error)));
  return file;
}

int DailyFile::open_day(std::chrono::sys_days day) {
  std::filesystem::path path = folder_ / daily_file_name(prefix_, day);
  // O_APPEND keeps what earlier runs wrote, and mode 0600 applies only when the file is created.
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // The old file is closed only after the new one has opened. On failure fd_, day_ and path_ stay
  // as they were, so write_line keeps using the old file and retries with its next line.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  day_ = day;
  path_ = std::move(path);
  return 0;
}

void DailyFile::write_line(std::string_view line) {
  const auto day = std::chrono::floor<std::chrono::days>(clock_());
  if (day != day_) open_day(day);
  write_all(fd_, line);
}

}  // namespace zqlog
