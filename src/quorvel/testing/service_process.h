// The built quorvel, run as a child process in folders of its own, for the
// end-to-end tests and the benchmarks.
//
//   ServiceProcess service;                  // temporary runtime, config, data folders
//   ASSERT_TRUE(service.start());            // waits until the socket accepts
//   HostClient host = service.connect();
//   ...
//   EXPECT_EQ(service.stop(SIGTERM), 0);     // the exit code
//
// XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_DATA_HOME and HOME point into one
// temporary folder, so nothing of the user's own is touched; PATH leads to
// the built plaxen. Standard error goes to a file (or a given descriptor).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/testing/host_client.h"

namespace quorvel::testing {

// Waits for the condition, checking every few milliseconds, up to the limit.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s);

// How often `what` stands in `text` (a log's lines, say), without overlaps.
std::size_t count_of(const std::string& text, const std::string& what);

class ServiceProcess {
 public:
  // `quorvel` and `plaxen`: the built programs.
  ServiceProcess(std::filesystem::path quorvel, std::filesystem::path plaxen);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Extra environment for the next start (ZQ_LOG, ...).
  void set_env(const std::string& name, const std::string& value) { extra_env_[name] = value; }
  // Standard error of the next start goes to this descriptor instead of the file.
  void set_stderr_fd(int fd) { stderr_fd_ = fd; }

  // Starts quorvel with these arguments and waits until its socket accepts
  // (unless `wait_for_socket` is false). False when it ended or timed out.
  bool start(std::vector<std::string> args = {}, bool wait_for_socket = true);
  // Sends the signal and waits for the exit; the exit code, or -1.
  int stop(int signal_number);
  // Waits for the exit; the exit code (128 + signal for a signal), or -1 on time-out.
  int wait_exit(std::chrono::milliseconds limit = 15s);
  bool running() const;

  HostClient connect() const;                  // aborts the test when it cannot
  HostClient connect_and_start(const std::filesystem::path& show);  // handshake + Start

  pid_t pid() const { return pid_; }
  // The generator child (plaxen), when it runs.
  std::optional<pid_t> child_pid() const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path socket_path() const;
  std::filesystem::path config_folder() const { return root_ / "config"; }
  std::string stderr_text() const;
  std::string stdout_text() const;
  std::string log_text() const;  // today's log file
  // A new show folder with Media/Assets.
  std::filesystem::path make_show(const std::string& name) const;

 private:
  std::filesystem::path quorvel_;
  std::filesystem::path plaxen_;
  std::filesystem::path root_;
  std::map<std::string, std::string> extra_env_;
  int stderr_fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace quorvel::testing
