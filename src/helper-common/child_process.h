// Child processes: a program started with pipes on its standard input and
// output, killed and reaped when its handle is dropped.
//
//   auto child = helper_common::ChildProcess::spawn("plaxen");
//   if (!child) return child.error();           // IoError, NotFound when no such program
//   int to_child = child->release_input();      // ours now (close-on-exec)
//   int from_child = child->release_output();
//   ...
//   std::optional<int> code = child->try_wait();  // without blocking
//
// The program is looked up by us, never by a shell: a bare file name in the
// folder of our own executable, then in each absolute entry of PATH (empty
// and relative entries, the current folder among them, are skipped); the
// first regular file we may execute wins. An absolute path is taken as it
// is; a relative path with a folder in it is refused.
//
// The child is started with posix_spawn: its standard input and output are
// the far ends of two new pipes, its standard error ours (or a file, or a
// descriptor the caller gives), every
// other descriptor closed (but a descriptor 3 that the caller gives); it runs
// in a process group of its own (a Ctrl-C at a terminal does not reach it),
// or in a session of its own when asked, with an empty signal mask and every
// signal at its default action. Our ends of the pipes are close-on-exec.
//
// The child is held through a pidfd: once it has been reaped, no signal can
// reach another process that took over its number.
//
// EXIT CODES. A child that exited gives its exit status (0 to 255); a child
// ended by a signal gives the signal's number negated (-9 after SIGKILL).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper-common/io_error.h"

namespace helper_common {

// The path of the running program, or nothing when it cannot be read.
std::optional<std::filesystem::path> current_executable();

// Resolves a program as described above; NotFound when there is none,
// InvalidInput for a relative path with a folder or a name holding a NUL byte.
std::expected<std::filesystem::path, IoError> find_program(std::string_view name);

struct ChildOptions {
  std::vector<std::string> arguments;                    // after the program's own name
  std::optional<std::vector<std::string>> environment;   // "NAME=value" entries; nothing: ours
  std::optional<std::filesystem::path> error_file;       // standard error into this new file
  int error_descriptor = -1;  // standard error onto this descriptor of ours (-1: none)
  std::optional<std::filesystem::path> working_directory;  // nothing: ours
  // A session of its own (setsid): no controlling terminal, and a process
  // group of its own as always.
  bool new_session = false;
  // A descriptor of ours that the child gets as its descriptor 3 (the
  // others above standard error stay closed); -1: none.
  int descriptor_3 = -1;
  // Called with the child's ends of its input and output pipes before the
  // start, to adjust them (tests).
  std::function<void(int child_input, int child_output)> prepare;
};

class ChildProcess {
 public:
  static std::expected<ChildProcess, IoError> spawn(std::string_view program, const ChildOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes our pipe ends, kills the child if it has not been reaped, and reaps it.
  ~ChildProcess();

  // Our end of the child's standard input (write) and output (read); -1 once
  // released or closed.
  int input() const noexcept { return input_; }
  int output() const noexcept { return output_; }
  // Hands our end over to the caller, who closes it.
  int release_input() noexcept;
  int release_output() noexcept;
  void close_input() noexcept;
  void close_output() noexcept;

  // The child's process id (its number may be reused once it has been reaped).
  pid_t pid() const noexcept { return pid_; }

  // The exit code (see EXIT CODES) once the child has ended, reaping it;
  // nothing while it runs or when the query fails. Does not block.
  std::optional<int> try_wait();
  // Waits for the child's end and gives its exit code.
  int wait();
  // Sends a signal unless the child has been reaped.
  void signal(int number) noexcept;
  // SIGKILL and reap; gives the exit code.
  int kill_and_wait();

 private:
  ChildProcess(pid_t pid, int pidfd, int input, int output) noexcept;
  void reset() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::optional<int> exit_code_;  // set once reaped
};

}  // namespace helper_common
