// A plaxen child process for tests and benchmarks: its standard input and
// output are in the caller's hands, its standard error goes to a file, and
// its home and data folders point into a folder the caller gives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helper-common/child_process.h"
#include "proto/plaxen.h"

namespace plaxen::testing {

// The whole content of a file; empty when it cannot be read.
std::string contents(const std::filesystem::path& path);

// How the child's standard streams are set up beyond the plain pipes.
struct StreamSetup {
  bool small_nonblocking_output = false;  // standard output: a 4 KiB pipe in non-blocking mode
  bool share_input = false;               // keep a copy of the child's end of standard input
  std::vector<std::string> environment;   // further "NAME=value" entries
  // As the service starts it: a Unix socket as descriptor 3, and each request
  // sent with its files as descriptors (the media opened read-only, the JPEG
  // an unnamed file in its folder, linked into place once answered).
  bool descriptors = false;
};

class GeneratorProcess {
 public:
  // Starts `program` with HOME and XDG_* pointing into `home` and NO_COLOR set.
  // A start that fails leaves no child: start_error() says why, and every
  // exchange fails.
  GeneratorProcess(const std::string& program, const std::filesystem::path& home, StreamSetup setup = {});
  // Kills the child if it still runs.
  ~GeneratorProcess();
  GeneratorProcess(const GeneratorProcess&) = delete;
  GeneratorProcess& operator=(const GeneratorProcess&) = delete;

  bool send(const std::vector<std::uint8_t>& payload);  // one packet
  bool send(const proto::Request& request);
  bool send_raw(const std::vector<std::uint8_t>& bytes);

  // The next answer; an empty envelope when none could be read or decoded.
  proto::ResponseEnvelope answer();

  void close_input();
  void close_output();
  // Everything left on standard output, up to its end.
  std::string rest_of_output();
  void signal(int number);
  // The exit code, or the signal's number negated after a signal.
  int wait();
  // What the child wrote to standard error so far.
  std::string errors() const;
  // Whether the child's end of standard input is in non-blocking mode (with
  // share_input only).
  bool shared_input_is_nonblocking() const;
  // The child's process id.
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Why the child could not be started, if it could not.
  const std::optional<helper_common::IoError>& start_error() const { return start_error_; }

 private:
  std::filesystem::path stderr_path_;
  std::optional<helper_common::ChildProcess> child_;
  int files_socket_ = -1;                     // our end of descriptor 3, with `descriptors`
  int pending_output_ = -1;                   // the unnamed JPEG of the request sent last
  std::string pending_output_path_;
  std::optional<helper_common::IoError> start_error_;
  int shared_input_ = -1;
};

}  // namespace plaxen::testing
